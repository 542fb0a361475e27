// A Windows test program with one passing test, one failing one, one that
// shows a child's failed run and passes, one that leaves its last line open,
// two that log lines quoting Google Test's marks (a child's start, before its
// suite's tests, and its end) and pass, two that fail quoting a child's
// output (a diff, a crashed child's run), and two that wait to be ended from
// outside, one at once and one on its second run (all but the first run with
// --gtest_also_run_disabled_tests); its main is that of every Windows test
// program. It can also end, or wait to be ended, before it prints anything
// (EXIT_PROBE_SILENT, EXIT_PROBE_HOLD), crash as it ends after its tests
// (EXIT_PROBE_CRASH_AFTER), log lines quoting a summary in its exit work
// (EXIT_PROBE_QUOTE_AT_EXIT), and wait to be ended in its exit work, after its
// summary (EXIT_PROBE_WAIT_AT_EXIT).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// True when the variable asks for this start: "always", or the Windows path
// of a file that this start makes (later starts find it and go on).
bool ThisStart(const char* variable) {
  char value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA(variable, value, sizeof value);
  if (length == 0 || length >= sizeof value) return false;
  if (std::strcmp(value, "always") == 0) return true;
  const HANDLE marker = CreateFileA(value, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return false;
  CloseHandle(marker);
  return true;
}

// A start that ends in failure before it prints a word, as a Wine start now
// and then does on a busy machine (EXIT_PROBE_SILENT).
const bool kSilentStart = [] {
  if (!ThisStart("EXIT_PROBE_SILENT")) return false;
  TerminateProcess(GetCurrentProcess(), 1);
  return true;
}();

// A Linux system call, made directly: Wine does not stand between. (Its
// words are 64 bits; a Windows long is 32.)
int64_t LinuxCall(int64_t number, int64_t a = 0, int64_t b = 0, int64_t c = 0, int64_t d = 0) {
  int64_t result;
  register int64_t r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

// The process's Unix side crashes as it ends, after the tests passed, as
// Wine's own teardown now and then does (EXIT_PROBE_CRASH_AFTER): SIGSEGV
// with its default action, past Wine's handler, from the program's exit work.
void CrashTheUnixSide() {
  struct {
    uint64_t handler, flags, restorer, mask;
  } action = {};  // SIG_DFL
  LinuxCall(13 /* rt_sigaction */, 11 /* SIGSEGV */, reinterpret_cast<int64_t>(&action), 0, sizeof action.mask);
  LinuxCall(62 /* kill */, LinuxCall(39 /* getpid */), 11);
}
const bool kCrashAfter = ThisStart("EXIT_PROBE_CRASH_AFTER") && std::atexit(CrashTheUnixSide) == 0;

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

// Says which Windows process it is and where, then waits far longer than the
// caller would take to end it.
void WaitToBeEnded(const char* where) {
  std::printf("exit probe: waiting %s as process %lu\n", where, GetCurrentProcessId());
  std::fflush(stdout);
  Sleep(120000);
}

// The program's exit work waits, after the tests' summary has been printed
// (EXIT_PROBE_WAIT_AT_EXIT), as a slow exit of a host library does.
void WaitInExitWork() { WaitToBeEnded("in its exit work"); }
const bool kWaitAtExit = ThisStart("EXIT_PROBE_WAIT_AT_EXIT") && std::atexit(WaitInExitWork) == 0;

// The exit work logs lines that quote a child's failed summary, after the
// tests' own (EXIT_PROBE_QUOTE_AT_EXIT), as a host library that logs what it
// saw does.
void QuoteASummary() {
  std::printf(
      "log: the child said [==========] 3 tests from 1 test suite ran.\n"
      "log: the child said [  FAILED  ] 1 test, listed below:\n");
  std::fflush(stdout);
}
const bool kQuoteAtExit = ThisStart("EXIT_PROBE_QUOTE_AT_EXIT") && std::atexit(QuoteASummary) == 0;

}  // namespace

TEST(ExitProbe, Passes) { SUCCEED(); }

TEST(ExitProbe, DISABLED_Fails) { FAIL() << "the failing case of the exit probe"; }

// Shows a child's failed run, summary and all, as a test of another program
// prints what that program printed; the test itself passes.
TEST(ExitProbe, DISABLED_ShowsAChildsFailedRun) {
  std::printf(
      "[==========] Running 1 test from 1 test suite.\n[ RUN      ] Child.Fails\n[  FAILED  ] Child.Fails (0 ms)\n"
      "[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 0 tests.\n"
      "[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Child.Fails\n\n 1 FAILED TEST\n");
}

// Ends with text printed without a newline, so that Google Test's line that
// closes it follows that text.
TEST(ExitProbe, DISABLED_PrintsWithoutANewline) {
  std::printf("a line left open");
  std::fflush(stdout);
}

// A suite that starts a child for its tests logs the child's first lines,
// quoting its opening marks, before its first test starts; the test passes.
class ExitProbeWithAChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::printf(
        "log: the child began: [==========] Running 1 test from 1 test suite.\n"
        "log: the child began: [ RUN      ] Child.Works\n");
  }
};
TEST_F(ExitProbeWithAChild, DISABLED_LogsAChildsStart) {}

// Logs a line that quotes a child's summary; the test itself passes.
TEST(ExitProbe, DISABLED_LogsAChildsEnd) {
  std::printf("log: the child ended: [==========] 1 test from 1 test suite ran. (0 ms total)\n");
}

// Fails comparing a child's output: the diff quotes the child's opening mark
// in a line of its own.
TEST(ExitProbe, DISABLED_ComparesAChildsOutput) {
  const std::string expected = "[ RUN      ] Child.Works\nchild: done\n";
  const std::string output = "[ RUN      ] Child.Works\nchild: stopped\n";
  EXPECT_EQ(expected, output);
}

// Fails showing a child that crashed in its test: its run from that test on,
// which nothing closes.
TEST(ExitProbe, DISABLED_ShowsAChildsCrash) {
  ADD_FAILURE() << "the child ended with 0xc0000005 in its test:\n[ RUN      ] Child.Crashes\nchild: crashing";
}

TEST(ExitProbe, DISABLED_Waits) {
  WaitToBeEnded("in a test");
  FAIL() << "nothing ended the waiting case of the exit probe";
}

// Passes on its first run and waits on its second (--gtest_repeat=2).
TEST(ExitProbe, DISABLED_WaitsOnItsSecondRun) {
  static int runs = 0;
  if (++runs == 1) return;
  WaitToBeEnded("in a test");
  FAIL() << "nothing ended the second run of the exit probe";
}
