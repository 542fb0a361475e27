/*
 * Raises the frame-capture flag and, if XBE_VERBOSE is on, logs the guest threads and then samples
 * the host threads. Guest registers are read from the contexts in the kernel's list, with no
 * suspend here. Host threads come from a system snapshot and are briefly stopped several times, so
 * that their instruction pointers can be matched to translated functions.
 */
#include "host/thread_dump.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/log.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

std::atomic<bool> FrameCaptureRequested{false};

namespace {

constexpr int kSamples = 6;

// A few instruction-pointer samples of one thread, as " sub_XXXXXXXX" (inside
// translated code) or " -"; empty when the thread cannot be suspended.
std::string SampleThread(HANDLE thread) {
  std::string text;
  for (int i = 0; i < kSamples; ++i) {
    if (SuspendThread(thread) == DWORD(-1)) break;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    const uint32_t function =
        GetThreadContext(thread, &context) ? x86_guest_function_of(reinterpret_cast<const void*>(context.Rip)) : 0;
    // Resume before formatting or appending: the stopped thread may hold the heap lock, and an
    // allocation here would then wait for ever.
    ResumeThread(thread);
    char sample[16];
    if (function)
      std::snprintf(sample, sizeof sample, " sub_%08X", function);
    else
      std::snprintf(sample, sizeof sample, " -");
    text += sample;
    Sleep(3);
  }
  return text;
}

void DumpGuestThreads() {
  for (const kernel::ThreadRef& thread : kernel::ListThreads()) {
    if (!thread->context) continue;
    Log(LogVerbose, "thread %X", thread->thread_id);
    x86_dump_registers(*thread->context, 32);
  }
}

void DumpHostThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  const DWORD process = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot lists threads of the whole system, hence the owner check; suspending the
    // calling thread would leave nobody to resume it.
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                               entry.th32ThreadID);
    if (!thread) continue;
    const std::string samples = SampleThread(thread);
    // Threads that never showed up in translated code are of no interest here.
    if (samples.find("sub_") != std::string::npos)
      Log(LogError, "  host thread %lu in%s", entry.th32ThreadID, samples.c_str());
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
}

}  // namespace

void DumpThreads() {
  FrameCaptureRequested.store(true);
  // Read anew at every press, unlike the log's own verbose switch.
  const char* verbose = std::getenv("XBE_VERBOSE");
  // Unset, empty or starting with 0 means off, so "01" is off and "1" is on.
  if (!verbose || verbose[0] == '\0' || verbose[0] == '0') return;
  DumpGuestThreads();
  DumpHostThreads();
}
