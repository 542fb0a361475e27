#include "title/profiler.h"

#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/folders.h"
#include "host/log.h"
#include "kernel/guest_check.h"
#include "runtime/runtime.h"
#include "title/profile_report.h"

namespace {

constexpr int kMaxFrames = 28;

// Host code may lie below 4 GB (Wine loads its libraries there): host keys
// carry the top bit, so that every key below 2^32 is a guest function.
constexpr uint64_t kHostKey = uint64_t(1) << 63;

uint64_t SampleKey(uint64_t pc) {
  const uint32_t function = x86_guest_function_of(reinterpret_cast<const void*>(pc));
  return function ? function : pc | kHostKey;
}

std::string HostKeyName(uint64_t key) { return LookUpSampleSymbol(key & ~kHostKey); }

std::string FrameName(uint64_t pc) {
  const uint64_t key = SampleKey(pc);
  if (IsGuestSampleKey(key)) {
    char name[16];
    std::snprintf(name, sizeof name, "sub_%08X", unsigned(key));
    return name;
  }
  return LookUpSampleSymbol(pc);
}

// A thread's registers and the top of its stack, taken while it is
// suspended: nothing is allocated and no lock is taken then (the thread may
// hold the heap's or the loader's), only its context read and its stack bytes
// copied into a fixed buffer. The unwind runs on the copy once it runs again.
struct StackCopy {
  CONTEXT context;
  uint64_t top = 0;   // the stack address the copy starts at (Rsp)
  uint64_t size = 0;  // bytes copied
  alignas(16) uint8_t bytes[64 * 1024];
};

StackCopy g_copy;  // the sampler thread's alone

// The stack range of a thread, from its thread block.
bool StackRange(HANDLE thread, uint64_t& low, uint64_t& high) {
  using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  struct {
    LONG exit_status;
    void* teb;
    void* client[2];
    ULONG_PTR affinity;
    LONG priority, base_priority;
  } info = {};
  if (!query || query(thread, 0, &info, sizeof info, nullptr) != 0 || !info.teb) return false;
  const NT_TIB* tib = static_cast<const NT_TIB*>(info.teb);
  low = reinterpret_cast<uint64_t>(tib->StackLimit);
  high = reinterpret_cast<uint64_t>(tib->StackBase);
  return low < high;
}

bool CopyStack(HANDLE thread, uint64_t low, uint64_t high) {
  g_copy.context = {};
  g_copy.context.ContextFlags = CONTEXT_FULL;
  g_copy.size = 0;
  if (!GetThreadContext(thread, &g_copy.context)) return false;
  g_copy.top = g_copy.context.Rsp;
  if (g_copy.top >= low && g_copy.top < high) {
    g_copy.size = std::min<uint64_t>(high - g_copy.top, sizeof g_copy.bytes);
    std::memcpy(g_copy.bytes, reinterpret_cast<const void*>(g_copy.top), g_copy.size);
  }
  return true;
}

// Unwinds the copied stack: stack addresses are moved into the copy before
// each step, so that the unwinder reads the bytes as they were when the
// thread stopped; it ends where the copy ends.
int UnwindCopy(uint64_t (&frames)[kMaxFrames]) {
  const uint64_t offset = reinterpret_cast<uint64_t>(g_copy.bytes) - g_copy.top;
  const uint64_t begin = reinterpret_cast<uint64_t>(g_copy.bytes), end = begin + g_copy.size;
  auto in_stack = [&](uint64_t a) { return a >= g_copy.top && a < g_copy.top + g_copy.size; };
  CONTEXT context = g_copy.context;
  if (in_stack(context.Rsp)) context.Rsp += offset;
  if (in_stack(context.Rbp)) context.Rbp += offset;
  int n = 0;
  while (n < kMaxFrames && context.Rip != 0) {
    frames[n++] = context.Rip;
    if (context.Rsp < begin || context.Rsp + 8 > end) break;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (!function) {
      // A leaf function: the return address is at the top of the stack.
      std::memcpy(&context.Rip, reinterpret_cast<const void*>(context.Rsp), 8);
      context.Rsp += 8;
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data, &establisher,
                       nullptr);
    }
    if (in_stack(context.Rbp)) context.Rbp += offset;
  }
  return n;
}

void DumpStacks(const std::map<uint32_t, HANDLE>& threads) {
  for (const auto& [id, handle] : threads) {
    uint64_t low = 0, high = 0;
    if (!handle || !StackRange(handle, low, high)) low = high = 0;
    if (!handle || SuspendThread(handle) == DWORD(-1)) continue;
    const bool copied = CopyStack(handle, low, high);
    ResumeThread(handle);
    // Unwound and named only once the thread runs again.
    uint64_t frames[kMaxFrames];
    const int n = copied ? UnwindCopy(frames) : 0;
    std::string text;
    for (int i = 0; i < n; ++i) text += " < " + FrameName(frames[i]);
    Log(LogInfo, "stack: thread %lu%s", static_cast<unsigned long>(id), text.c_str());
  }
  const uint32_t addresses[13] = {0x55C450, 0x55C454, 0x55C458, 0x55C45C, 0x55C464, 0x557A58, 0x557A5C,
                                  0x557A54, 0x53BFE4, 0x53BFE0, 0x53BFDC, 0x55C468, 0x55C46C};
  uint32_t w[13];
  for (int i = 0; i < 13; ++i)
    w[i] = kernel::IsGuestRangeValid(addresses[i], 4) ? kernel::ReadGuest32(addresses[i]) : 0;
  Log(LogInfo,
      "chain: free %08X..%08X own %08X..%08X shown %08X queue %08X..%08X blanks %u of %u, vsync %u pending %u, "
      "last made %08X %08X",
      w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12]);
  FlushLog();
}

// Takes the marker file: true when it was there (and is now deleted).
bool TakeDumpMarker(const std::filesystem::path& marker) {
  const HANDLE file = CreateFileW(marker.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_DISPOSITION_INFO dispose = {TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(file);
  return true;
}

void RefreshThreads(std::map<uint32_t, HANDLE>& threads) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self || threads.count(entry.th32ThreadID))
      continue;
    threads[entry.th32ThreadID] = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                                             FALSE, entry.th32ThreadID);
  }
  CloseHandle(snapshot);
}

[[noreturn]] void ProfilerThread() {
  const std::filesystem::path marker = GetDataFolder() / "logs" / "dump_stacks";
  std::map<uint32_t, HANDLE> threads;
  // A request that is there at start is taken before the symbols load: that
  // takes seconds under Wine (many more on a busy machine), and a short run
  // may end before it is done.
  const bool asked_at_start = TakeDumpMarker(marker);
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  SymInitialize(GetCurrentProcess(), nullptr, TRUE);
  if (asked_at_start) {
    RefreshThreads(threads);
    DumpStacks(threads);
  }
  ProfileSamples samples;
  std::vector<uint32_t> hot;
  uint32_t round = 0;
  uint64_t period_start = GetTickCount64();
  for (;;) {
    Sleep(2);
    if (round % 500 == 0) RefreshThreads(threads);
    if (round == 25) {
      hot = ChooseHotThreads(samples, HostKeyName);
      samples.clear();
    }
    if (round % 250 == 0 && TakeDumpMarker(marker)) DumpStacks(threads);
    for (const auto& [id, handle] : threads) {
      if (!handle) continue;
      if (round >= 25 && std::find(hot.begin(), hot.end(), id) == hot.end()) continue;
      if (SuspendThread(handle) == DWORD(-1)) continue;
      CONTEXT context = {};
      context.ContextFlags = CONTEXT_CONTROL;
      const bool read = GetThreadContext(handle, &context);
      ResumeThread(handle);
      if (read) ++samples[{id, SampleKey(context.Rip)}];
    }
    const uint32_t last = round++;
    if (GetTickCount64() - period_start >= 5000) {
      for (const std::string& line : ProfileReportLines(samples, last, HostKeyName))
        Log(LogInfo, "%s", line.c_str());
      FlushLog();
      samples.clear();
      period_start = GetTickCount64();
      round = 0;
    }
  }
}

}  // namespace

std::string LookUpSampleSymbol(uint64_t address) {
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 256;
  DWORD64 displacement = 0;
  if (SymFromAddr(GetCurrentProcess(), address, &displacement, symbol)) return std::string(symbol->Name);
  HMODULE module = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<const char*>(address), &module)) {
    char path[261];
    const DWORD n = GetModuleFileNameA(module, path, 260);
    if (n > 0) {
      const std::string file(path, n);
      return file.substr(file.find_last_of('\\') + 1);
    }
  }
  return "?";
}

void StartProfiler() {
  const char* value = std::getenv("VARNIX_PROFILE");
  if (!value || !*value) return;
  std::thread(ProfilerThread).detach();
}
