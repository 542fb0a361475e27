// A Windows test program with one passing test and one failing one (run with
// --gtest_also_run_disabled_tests); its main is that of every Windows test
// program.
#include <gtest/gtest.h>

TEST(ExitProbe, Passes) { SUCCEED(); }

TEST(ExitProbe, DISABLED_Fails) { FAIL() << "the failing case of the exit probe"; }
