// The eight entry points that translated code calls. The hot ones (icall,
// kernel, resume) end in tail calls so chains of indirect calls add no host
// frames, and hold no RAII object where X86Resume may be thrown.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "host/log.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/game_code.h"
#include "runtime/resume_bridge.h"
#include "runtime/runtime.h"

namespace {

// The u32 at guest esp: the caller's return address. A wild esp reads as 0
// so that the report itself cannot fault.
uint32_t ReturnAddress(const X86Context& ctx) {
  return kernel::IsGuestAddressValid(ctx.esp) && kernel::IsGuestAddressValid(ctx.esp + 3)
             ? kernel::ReadGuest32(ctx.esp)
             : 0;
}

[[noreturn]] void TrapUnimplementedExport(X86Context& ctx, uint32_t ordinal) {
  const uint32_t return_address = ReturnAddress(ctx);
  Log(LogError, "kernel export %u (%s) is not implemented, return address %08X", ordinal,
      x86_kernel_export_name(ordinal), return_address);
  x86_trap(ctx, return_address, "unimplemented kernel export");
}

[[noreturn]] void TrapUnknownCode(X86Context& ctx, uint32_t target) {
  const uint32_t return_address = ReturnAddress(ctx);
  Log(LogError, "indirect call to %08X has no recompiled function (return address %08X, esp %08X)",
      target, return_address, ctx.esp);
  Log(LogError, "add 0x%X to [functions] in the image's config/*.toml and rebuild", target);
  x86_trap(ctx, return_address, "indirect call to unknown code");
}

// Everything but the common case of x86_icall, kept out of line so that the
// common case saves no registers and ends in a plain jump.
[[gnu::noinline]] void IndirectCallSlowPath(X86Context& ctx, unsigned char* base, uint32_t target) {
  if (const uint32_t offset = runtime::CodeOffset(target); offset != ~0u) {
    // A continuation wins over a function start at the same address: the
    // library's catch site resumes it through x86_resume.
    if (runtime::IsContinuationAt(offset)) ThrowX86Resume(X86Resume{target, ctx.esp});
  }
  if (target - kKernelImportBase <= 0x63F) {
    const uint32_t ordinal = (target - kKernelImportBase) / 4;
    if (X86Function thunk = kernel::ExportThunk(ordinal)) return thunk(ctx, base);
    TrapUnimplementedExport(ctx, ordinal);
  }
  if (target >= kCallbackBase) {
    if (X86Function callback = runtime::LookupCallback(target)) return callback(ctx, base);
  }
  if (X86Function f = runtime::OutsideRow(target)) return f(ctx, base);
  TrapUnknownCode(ctx, target);
}

}  // namespace

void x86_icall(X86Context& ctx, unsigned char* base, unsigned target) {
  ctx.last_indirect_target = target;
  const uint32_t offset = runtime::CodeOffset(target);
  if (offset != ~0u && !runtime::IsContinuationAt(offset)) {
    if (X86Function f = runtime::g_game_code.slots[offset]) return f(ctx, base);
  }
  return IndirectCallSlowPath(ctx, base, target);
}

void x86_kernel(X86Context& ctx, unsigned char* base, unsigned ordinal) {
  if (X86Function thunk = kernel::ExportThunk(ordinal)) return thunk(ctx, base);
  TrapUnimplementedExport(ctx, ordinal);
}

void x86_resume(X86Context& ctx, unsigned char* base, const X86Resume& resume) {
  ctx.esp = resume.esp;
  // The library has a row for every continuation; a missing one is a broken
  // library and is reported like any unknown target.
  if (X86Function f = runtime::DispatchSlot(resume.address)) return f(ctx, base);
  TrapUnknownCode(ctx, resume.address);
}

void x86_trap(X86Context& ctx, unsigned address, const char* reason) {
  Log(LogError, "guest trap at %08X: %s", address, reason);
  x86_dump_registers(ctx, 64);
  FlushLog();
  // The unhandled-exception filter turns the breakpoint into a crash report.
  __asm__ volatile("int3");
  std::abort();
}

unsigned x86_trace(X86Context& ctx, unsigned address, unsigned returned_to) {
  if (returned_to == 0) {
    const uint32_t r = ReturnAddress(ctx);
    Log(LogVerbose, "trace %08X from %08X (%08X, %08X, %08X, %08X) ecx %08X", address, r,
        kernel::ReadGuest32(ctx.esp + 4), kernel::ReadGuest32(ctx.esp + 8),
        kernel::ReadGuest32(ctx.esp + 12), kernel::ReadGuest32(ctx.esp + 16), ctx.ecx);
    return r;
  }
  Log(LogVerbose, "trace %08X returned %08X to %08X", address, ctx.eax, returned_to);
  return returned_to;
}

void x86_priv(X86Context& ctx, unsigned address, const char* instruction) {
  static std::mutex mutex;
  static std::unordered_set<uint32_t> reported;
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex);
    first = reported.insert(address).second;
  }
  if (first) Log(LogWarning, "privileged instruction %s at %08X ignored", instruction, address);
}

unsigned long long x86_rdtsc() {
  using namespace std::chrono;
  static const uint64_t origin =
      uint64_t(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
  const uint64_t now = uint64_t(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
  const uint64_t ns = now - origin;
  constexpr uint64_t kHz = 733333333;
  return (ns / 1000000000) * kHz + ((ns % 1000000000) * kHz) / 1000000000;
}

void x86_cpuid(X86Context& ctx) {
  switch (ctx.eax) {
    case 0:
      ctx.eax = 2;
      ctx.ebx = 0x756E6547;  // "Genu"
      ctx.ecx = 0x6C65746E;  // "ntel"
      ctx.edx = 0x49656E69;  // "ineI"
      break;
    case 1:
      ctx.eax = 0x0000068A;
      ctx.ebx = 0;
      ctx.ecx = 0;
      ctx.edx = 0x0383F9FF;
      break;
    default:
      ctx.eax = ctx.ebx = ctx.ecx = ctx.edx = 0;
      break;
  }
}
