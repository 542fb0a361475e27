// A Windows test program with one passing test, one failing one and one that
// waits to be ended from outside (the last two run with
// --gtest_also_run_disabled_tests); its main is that of every Windows test
// program. It can also end, or wait to be ended, before it prints anything
// (EXIT_PROBE_SILENT, EXIT_PROBE_HOLD).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// A start that ends in failure before it prints a word, as a Wine start now
// and then does on a busy machine. EXIT_PROBE_SILENT names a file (a Windows
// path): the start that makes it ends so, later ones run. "always": every
// start ends so.
const bool kSilentStart = [] {
  char value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA("EXIT_PROBE_SILENT", value, sizeof value);
  if (length == 0 || length >= sizeof value) return false;
  if (std::strcmp(value, "always") != 0) {
    const HANDLE marker = CreateFileA(value, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) return false;  // an earlier start made it
    CloseHandle(marker);
  }
  TerminateProcess(GetCurrentProcess(), 1);
  return true;
}();

// EXIT_PROBE_HOLD names a file (a Windows path): before it prints a word,
// the program writes its process id there and waits to be ended from outside.
const bool kHeldStart = [] {
  char value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA("EXIT_PROBE_HOLD", value, sizeof value);
  if (length == 0 || length >= sizeof value) return false;
  char text[16];
  const int size = std::snprintf(text, sizeof text, "%lu\n", GetCurrentProcessId());
  const HANDLE file = CreateFileA(value, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, text, DWORD(size), &written, nullptr);
  CloseHandle(file);
  Sleep(120000);
  return true;
}();

}  // namespace

TEST(ExitProbe, Passes) { SUCCEED(); }

TEST(ExitProbe, DISABLED_Fails) { FAIL() << "the failing case of the exit probe"; }

// Says which Windows process it is, then waits far longer than its test would
// take to end it.
TEST(ExitProbe, DISABLED_Waits) {
  std::printf("exit probe: waiting as process %lu\n", GetCurrentProcessId());
  std::fflush(stdout);
  Sleep(120000);
  FAIL() << "nothing ended the waiting case of the exit probe";
}
