// Child program of the crash tests: sets up the guest world with the probe
// library, installs the crash handlers as the start-up does, then does what
// its one argument names. Every way it ends is read from its log and its
// CrashDumps folder by the parent.
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/crash_report.h"
#include "host/folders.h"
#include "host/log.h"
#include "host/thread_dump.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kStore = 0x00011000;
constexpr uint32_t kLoadHost = 0x00011040;
constexpr uint32_t kSpin = 0x00011080;
constexpr uint32_t kRecurse = 0x000110C0;

std::filesystem::path ProbeLibrary() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n)).parent_path() / "probe_code" / "probe_code.dll";
}

bool SetUpGuest() {
  if (!kernel::ReserveGuestSpace()) return false;
  if (!x86_load_game_code(ProbeLibrary().wstring())) return false;
  x86_build_dispatch();
  return true;
}

bool StartGuestThread(uint32_t routine, uint32_t argument) {
  const kernel::ThreadRef thread = kernel::CreateGuestThread(0x10000, 0, 0, routine, argument, false);
  return thread && kernel::StartThread(thread);
}

// The crash ends the process; a probe still alive after this did not crash.
int WaitForTheCrash() {
  Sleep(240000);  // longer than the crash handler waits for its dump
  Log(LogError, "probe: no crash");
  FlushLog();
  return 7;
}

// The spinning thread is never let go: the process ends with it still in its
// loop. Let go just before the end, it was still logging while the process
// ended; under Wine its wait for the log's mutex then failed, the lock threw,
// and the crash report for that waited for ever on the heap.
int DumpWhileSpinning() {
  const uint32_t flag = kernel::AllocatePool(16, 16);
  if (!flag || !StartGuestThread(kSpin, flag)) return 8;
  Sleep(200);  // the thread is in its loop by now
  DumpThreads();
  Log(LogInfo, "probe: frame capture requested %d", FrameCaptureRequested.load() ? 1 : 0);
  FlushLog();
  return 0;
}

void Fault() {
  volatile uintptr_t wild = 0x20;  // a pointer the compiler cannot see through
  *reinterpret_cast<volatile int*>(wild) = 1;
}

// A host thread that holds the end (as a renderer's start-up does) faults
// once the end has begun waiting for it.
DWORD WINAPI FaultOnceTheEndWaits(void* held) {
  const kernel::EndHold hold;
  SetEvent(held);
  while (!kernel::EndBegun()) Sleep(1);
  Fault();
  return 0;
}

DWORD WINAPI FaultNow(void*) {
  Fault();
  return 0;
}

void AwaitTheDump() {
  const std::filesystem::path dumps = GetDataFolder() / "CrashDumps";
  for (std::error_code ec; std::filesystem::directory_iterator(dumps, ec) == std::filesystem::directory_iterator();)
    Sleep(1);
}

// The end begins once the crash report's dump is being written.
int EndOnceTheDumpIsBegun() {
  if (!CreateThread(nullptr, 0, FaultNow, nullptr, 0, nullptr)) return 8;
  AwaitTheDump();
  kernel::ExitProcessWithCode(0);
}

DWORD WINAPI FaultAsASecondBegins(void*) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  for (const WORD second = now.wSecond; now.wSecond == second; GetLocalTime(&now)) Sleep(1);
  Fault();
  return 0;
}

// A host thread faults just after a second begins, and once that crash's
// dump is being written a guest thread faults or this thread aborts: both
// crashes fall in the second the dump is named after.
int CrashAgainWhileTheDumpIsWritten(bool abort) {
  if (!CreateThread(nullptr, 0, FaultAsASecondBegins, nullptr, 0, nullptr)) return 8;
  AwaitTheDump();
  if (abort) std::abort();
  if (!StartGuestThread(kStore, 0x60000000)) return 8;
  return WaitForTheCrash();
}

// Recurses until the stack is exhausted, every frame kept.
volatile bool g_recurse = true;
int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = char(depth);
  return g_recurse ? Recurse(depth + 1) + frame[0] : 0;
}

struct CrashWhenTold {
  HANDLE running;
  HANDLE go;
  bool overflow;  // else a fault
};

DWORD WINAPI CrashOnceTold(void* parameter) {
  const CrashWhenTold& crash = *static_cast<const CrashWhenTold*>(parameter);
  SetEvent(crash.running);
  WaitForSingleObject(crash.go, INFINITE);
  if (crash.overflow) return DWORD(Recurse(0));
  Fault();
  return 0;
}

// A thread faults or exhausts its stack while this one holds the loader lock
// for good (as a thread hung in a library's start does): no new thread can
// start, the report's writer among them, and the report's bound cuts it
// short.
int CrashWhileTheLoaderLockIsHeld(bool overflow) {
  using LockLoaderLock = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);
  const auto lock = reinterpret_cast<LockLoaderLock>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
  CrashWhenTold crash{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      overflow};
  if (!lock || !crash.running || !crash.go) return 8;
  // Started before the lock is taken, since a thread's start needs it.
  if (!CreateThread(nullptr, 0, CrashOnceTold, &crash, 0, nullptr)) return 8;
  WaitForSingleObject(crash.running, INFINITE);
  ULONG_PTR cookie = 0;
  if (lock(0, nullptr, &cookie) != 0) return 8;
  SetEvent(crash.go);
  return WaitForTheCrash();
}

}  // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(CrashHandler);
  AddVectoredExceptionHandler(1, StackOverflowHandler);
  std::signal(SIGABRT, OnAbortSignal);
  OpenLog(GetDataFolder() / "logs", "varnix", false);
  const std::string what = argc >= 2 ? argv[argc - 1] : "";
  if (!SetUpGuest()) {
    Log(LogError, "probe: no guest world");
    FlushLog();
    return 9;
  }
  if (what == "guest-write") {
    if (!StartGuestThread(kStore, 0x60000000)) return 8;
    return WaitForTheCrash();
  }
  if (what == "guest-read-host") {
    if (!StartGuestThread(kLoadHost, 0x10)) return 8;
    return WaitForTheCrash();
  }
  if (what == "host-write") {
    Fault();
    return WaitForTheCrash();
  }
  if (what == "fault-while-the-end-waits") {
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!held || !CreateThread(nullptr, 0, FaultOnceTheEndWaits, held, 0, nullptr)) return 8;
    WaitForSingleObject(held, INFINITE);
    kernel::ExitProcessWithCode(0);
  }
  if (what == "end-while-the-dump-is-written") return EndOnceTheDumpIsBegun();
  if (what == "fault-while-the-dump-is-written") return CrashAgainWhileTheDumpIsWritten(false);
  if (what == "abort-while-the-dump-is-written") return CrashAgainWhileTheDumpIsWritten(true);
  if (what == "fault-while-the-loader-lock-is-held") return CrashWhileTheLoaderLockIsHeld(false);
  if (what == "overflow-while-the-loader-lock-is-held") return CrashWhileTheLoaderLockIsHeld(true);
  if (what == "abort") std::abort();
  if (what == "dump") return DumpWhileSpinning();
  if (what == "overflow") {
    if (!StartGuestThread(kRecurse, 0)) return 8;
    return WaitForTheCrash();
  }
  return 10;
}
