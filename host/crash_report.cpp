#include "host/crash_report.h"

#include <dbghelp.h>

#include <cwchar>

#include "host/folders.h"
#include "host/log.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"
#include "title/title_descriptor.h"

namespace {

constexpr DWORD kAccessViolation = 0xC0000005;
// The status abort ends with.
constexpr DWORD kAbortStatus = 3;
// Data segments, handles, unloaded modules, memory that the stacks point to,
// thread information: enough to read the game's state without a full dump.
constexpr MINIDUMP_TYPE kDumpType = MINIDUMP_TYPE(MiniDumpWithDataSegs | MiniDumpWithHandleData |
                                                  MiniDumpWithUnloadedModules |
                                                  MiniDumpWithIndirectlyReferencedMemory | MiniDumpWithThreadInfo);
static_assert(kDumpType == 0x1065, "the dump type the crash tools expect");

void LogGuestReport(const EXCEPTION_POINTERS& info, const kernel::Thread& thread) {
  const EXCEPTION_RECORD& record = *info.ExceptionRecord;
  Log(LogError, "exception %08lX at %p on guest thread %X", record.ExceptionCode, record.ExceptionAddress,
      thread.thread_id);
  if (const uint32_t function = x86_guest_function_of(record.ExceptionAddress))
    Log(LogError, "  in recompiled sub_%08X", function);
  if (record.ExceptionCode == kAccessViolation && record.NumberParameters >= 2) {
    const uint64_t host = record.ExceptionInformation[1];
    Log(LogError, "  %s %llX, guest %08llX", record.ExceptionInformation[0] == 0 ? "read" : "write",
        (unsigned long long)host, (unsigned long long)(host - reinterpret_cast<uintptr_t>(kernel::GuestBase)));
  }
  x86_dump_registers(*thread.context, 256);
}

void WriteMinidump(EXCEPTION_POINTERS* info, DWORD thread_id) {
  const std::filesystem::path folder = GetDataFolder() / "CrashDumps";
  CreateDirectoryW(folder.c_str(), nullptr);
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::filesystem::path path = folder / CrashDumpFileName(CurrentTitle.short_title, now);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION exception = {thread_id, info, FALSE};
  // A dump needs the module list, not the modules' symbols: loading every
  // module's debug information first doubled the time a dump took.
  SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS);
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType, info ? &exception : nullptr,
                    nullptr, nullptr);
  CloseHandle(file);
  FlushLog();
}

}  // namespace

std::wstring CrashDumpFileName(const wchar_t* short_title, const SYSTEMTIME& t) {
  wchar_t name[64];
  std::swprintf(name, std::size(name), L"%ls.%04u.%02u.%02u_%02u.%02u.%02u.dmp", short_title, unsigned(t.wYear),
                unsigned(t.wMonth), unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond));
  return name;
}

namespace {

struct CrashReport {
  EXCEPTION_POINTERS* info;
  const kernel::Thread* thread;  // the crashing thread's kernel thread, or null
  DWORD thread_id;
  bool first;  // the process's first crash: the one whose dump is written
};

// A crash after the first (while the first is reported) leaves its lines
// only: the first crash's dump is the one a player sends, and a second writer
// must not compete for its file.
void LogLaterCrash(const CrashReport& report) {
  Log(LogError, "crash report: another crash while the first is reported; only the first one's dump is written");
  if (!report.info)
    Log(LogError, "abort on thread %lX", report.thread_id);
  else if (report.thread && report.thread->context)
    LogGuestReport(*report.info, *report.thread);
  else
    Log(LogError, "exception %08lX at %p on host thread %lX", report.info->ExceptionRecord->ExceptionCode,
        report.info->ExceptionRecord->ExceptionAddress, report.thread_id);
  FlushLog();
}

DWORD WINAPI WriteCrashReport(void* parameter) {
  const kernel::CrashReportWriter writing;
  const CrashReport& report = *static_cast<const CrashReport*>(parameter);
  if (!report.first) {
    LogLaterCrash(report);
    return 0;
  }
  // Only a crash on a guest thread has guest registers worth reporting; host
  // threads (main, render, audio) leave the minidump alone.
  if (report.info && report.thread && report.thread->context) LogGuestReport(*report.info, *report.thread);
  WriteMinidump(report.info, report.thread_id);
  return 0;
}

// `stack_left` is false on a thread whose stack is exhausted: nothing more
// than a wait fits on it, not even a log line.
void ReportCrash(EXCEPTION_POINTERS* info, bool stack_left) {
  // The process ends with the crash's status (an abort's: 3), also where a
  // thread is ending it meanwhile.
  const bool first = kernel::BeginCrashReport(info ? info->ExceptionRecord->ExceptionCode : kAbortStatus);
  CrashReport report{info, kernel::CurrentThread(), GetCurrentThreadId(), first};
  // The lines and the dump are written by a thread with a stack of its own:
  // the crashing thread's may be exhausted (a runaway recursion), and they
  // need far more than is left then.
  HANDLE writer = CreateThread(nullptr, 1 << 20, WriteCrashReport, &report, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (writer)
    CloseHandle(writer);
  else
    WriteCrashReport(&report);
  // The system ends the process once the handler returns: not while a report
  // is being written, this crash's or another thread's, whichever crashed
  // first. The wait has a bound only against a writer that can never finish:
  // under Wine a dump reads every loaded host library whole (hundreds of MB
  // with a graphics driver) and takes seconds, far more on a busy machine.
  kernel::AwaitCrashReports(stack_left);
}

}  // namespace

LONG WINAPI CrashHandler(EXCEPTION_POINTERS* info) {
  ReportCrash(info, true);
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbortSignal(int) {
  CrashHandler(nullptr);
  // abort's own end would leave through the C library's exit, which under
  // Wine can be read as a kill or a crash (kernel::EndProcess).
  kernel::EndProcess(kAbortStatus);
}

LONG WINAPI StackOverflowHandler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  static volatile LONG reported = 0;
  if (InterlockedExchange(&reported, 1) == 0) ReportCrash(info, false);
  // Nothing can run on the exhausted stack, and some hosts end only the
  // thread: the process ends here, as an unhandled overflow ends it.
  TerminateProcess(GetCurrentProcess(), EXCEPTION_STACK_OVERFLOW);
  return EXCEPTION_CONTINUE_SEARCH;
}
