// The main of every Windows test program, in place of Google Test's own: it
// runs the tests, then ends as windows_test_exit.h says.
#include <gtest/gtest.h>

#include "windows_test_exit.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return EndTestProgram(RUN_ALL_TESTS());
}
