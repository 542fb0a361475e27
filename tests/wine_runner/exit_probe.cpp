// A Windows test program with one passing test, one failing one and one that
// waits to be ended from outside (the last two run with
// --gtest_also_run_disabled_tests); its main is that of every Windows test
// program.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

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
