/*
 * Loads the translated game library and turns its tables into lookups from guest address to host
 * function. Loading must succeed before the dispatch is built; until then the built size is zero
 * and slot lookups find nothing. Addresses inside the code range get a direct slot, those outside
 * it a sorted list, and host callbacks a separate registry under a lock, because it can grow while
 * other threads look functions up.
 */
#include "runtime/game_code.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "host/log.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"

namespace runtime {

GameCode g_game_code;

namespace {

std::mutex g_callback_mutex;
// A function's index fixes its pseudo-address, so entries are only appended, never removed or
// reordered.
std::vector<X86Function> g_callbacks;

template <typename T>
const T* Export(HMODULE module, const char* name) {
  return reinterpret_cast<const T*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

// The binary search relies on the ascending order in which x86_build_dispatch fills the rows.
X86Function OutsideRow(uint32_t address) {
  const auto& rows = g_game_code.outside_rows;
  auto it = std::lower_bound(rows.begin(), rows.end(), address,
                             [](const auto& row, uint32_t a) { return row.first < a; });
  return it != rows.end() && it->first == address ? it->second : nullptr;
}

X86Function LookupCallback(uint32_t address) {
  // The division drops the low two bits, so kCallbackBase + 6 finds entry 1 just as kCallbackBase
  // + 4 does.
  const uint32_t index = (address - kCallbackBase) / 4;
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  return index < g_callbacks.size() ? g_callbacks[index] : nullptr;
}

}  // namespace runtime

using runtime::g_game_code;

bool x86_load_game_code(const std::wstring& path) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return false;
  // Fetched in this order; the first missing one fails the load. The library
  // stays loaded either way: the caller reports and ends the process.
  auto mappings = runtime::Export<X86FuncMapping>(module, "X86FuncMappings");
  auto continuations = runtime::Export<uint32_t>(module, "X86Continuations");
  auto code_base = runtime::Export<uint32_t>(module, "X86CodeBase");
  auto code_end = runtime::Export<uint32_t>(module, "X86CodeEnd");
  auto entry_point = runtime::Export<uint32_t>(module, "X86EntryPoint");
  if (!mappings || !continuations || !code_base || !code_end || !entry_point) return false;
  // Nothing is stored until all five exports are found, so a failed load leaves the state as it
  // was. The two tables stay in the library's memory and are valid only while it is loaded.
  g_game_code.mappings = mappings;
  g_game_code.continuations = continuations;
  g_game_code.code_base = *code_base;
  g_game_code.code_end = *code_end;
  g_game_code.entry_point = *entry_point;
  return true;
}

uint32_t x86_entry_point() { return g_game_code.entry_point; }

void x86_build_dispatch() {
  const uint32_t base = g_game_code.code_base;
  // An empty or reversed range gives zero slots instead of wrapping to a huge size.
  const uint32_t size = g_game_code.code_end > base ? g_game_code.code_end - base : 0;
  g_game_code.dispatch.assign(size, nullptr);
  size_t rows = 0;
  std::map<uint32_t, X86Function> outside;  // a later row replaces an earlier one
  // The table has no count; the first row without a function ends it.
  for (const X86FuncMapping* row = g_game_code.mappings; row && row->function; ++row, ++rows) {
    if (x86_in_code_range(row->address))
      g_game_code.dispatch[row->address - base] = row->function;
    else
      outside[row->address] = row->function;
  }
  g_game_code.outside_rows.assign(outside.begin(), outside.end());
  // Rounded up to whole words: 65 code bytes need two.
  g_game_code.continuation_words.assign((size_t(size) + 63) / 64, 0);
  // A zero entry ends the list, so guest address 0 cannot be a continuation.
  for (const uint32_t* c = g_game_code.continuations; c && *c; ++c)
    if (x86_in_code_range(*c)) {
      const uint32_t offset = *c - base;
      // Offset 70 sets bit 6 of word 1, the same split that IsContinuationAt reads.
      g_game_code.continuation_words[offset >> 6] |= uint64_t(1) << (offset & 63);
    }
  // Taken only after the vectors have their final size, since a later resize could move their
  // storage and leave these pointers dangling.
  g_game_code.slots = g_game_code.dispatch.data();
  g_game_code.continuation_bits = g_game_code.continuation_words.data();
  g_game_code.built_size = size;
  Log(LogVerbose, "dispatch: %zu functions over %08X..%08X", rows, base, g_game_code.code_end);
}

bool x86_in_code_range(uint32_t address) {
  return address >= g_game_code.code_base && address < g_game_code.code_end;
}

// Covers dispatch slots only: a row outside the code range or a registered callback gives false,
// though x86_icall can still call it.
bool x86_has_function(uint32_t address) { return runtime::DispatchSlot(address) != nullptr; }

X86Function x86_lookup_function(uint32_t address) { return runtime::DispatchSlot(address); }

// Finds the function with the highest start at or below the host address. The table need not be
// sorted by host address, so every row is looked at.
uint32_t x86_guest_function_of(const void* host_code) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(host_code);
  const X86FuncMapping* best = nullptr;
  for (const X86FuncMapping* row = g_game_code.mappings; row && row->function; ++row) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(row->function);
    if (start <= address && (!best || start > reinterpret_cast<uintptr_t>(best->function))) best = row;
  }
  // Function lengths are not known, so an address 1 MiB or more past the nearest start counts as
  // foreign code and gives 0.
  if (!best || address - reinterpret_cast<uintptr_t>(best->function) >= 0x100000) return 0;
  return best->address;
}

uint32_t x86_register_callback(X86Function function) {
  std::lock_guard<std::mutex> lock(runtime::g_callback_mutex);
  auto& callbacks = runtime::g_callbacks;
  // Registering the same function again returns its first address, so repeated calls do not grow
  // the list.
  for (size_t i = 0; i < callbacks.size(); ++i)
    if (callbacks[i] == function) return kCallbackBase + 4 * uint32_t(i);
  callbacks.push_back(function);
  return kCallbackBase + 4 * uint32_t(callbacks.size() - 1);
}

uint32_t x86_kernel_import_address(uint32_t ordinal) { return kKernelImportBase + 4 * ordinal; }

// Calls guest code from the host and leaves the caller's registers as they were. The copy takes
// the first 32 bytes of the context, so it depends on the field order of X86Context.
uint32_t x86_call(X86Context& ctx, uint32_t target, const uint32_t* args, uint32_t count) {
  uint32_t saved[8];
  std::memcpy(saved, &ctx, sizeof saved);
  // Pushed last to first, so that args[0] lies just above the return address. With two arguments
  // and esp at E, args[1] goes to E - 4, args[0] to E - 8 and the sentinel to E - 12.
  for (uint32_t i = count; i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, args[i]);
  }
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, kHostReturnSentinel);
  x86_icall(ctx, kernel::GuestBase, target);
  const uint32_t result = ctx.eax;
  // Putting esp back also drops the arguments, whether or not the callee popped them. The result
  // has to be read before this.
  std::memcpy(&ctx, saved, sizeof saved);
  return result;
}

void x86_dump_registers(const X86Context& ctx, uint32_t words) {
  Log(LogError, "  eax %08X ecx %08X edx %08X ebx %08X esp %08X ebp %08X esi %08X edi %08X",
      ctx.eax, ctx.ecx, ctx.edx, ctx.ebx, ctx.esp, ctx.ebp, ctx.esi, ctx.edi);
  for (uint32_t k = 0; k < words; ++k) {
    const uint32_t address = ctx.esp + 4 * k;
    // Both ends of the word are checked, so a wild esp ends the dump instead of faulting inside
    // the report.
    if (!kernel::IsGuestAddressValid(address) || !kernel::IsGuestAddressValid(address + 3)) break;
    const uint32_t value = kernel::ReadGuest32(address);
    // Only values that point into guest code are printed, as these may be return addresses.
    if (x86_in_code_range(value)) Log(LogError, "  [esp+%03X] %08X", 4 * k, value);
  }
}
