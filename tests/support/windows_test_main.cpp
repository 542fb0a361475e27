// The main of every Windows test program, in place of Google Test's own: it
// runs the tests and this program's exit work (static destructors, functions
// registered with atexit, streams flushed), then ends the process from its
// Windows side with the tests' result.
//
// Returning from main, a Wine process closes its connection to the wineserver
// and only then runs the exit work of the host libraries it loaded (Mesa's
// and LLVM's join their threads); the wineserver kills a process that is
// still there half a second after that connection closed. On a busy machine
// the host libraries' part takes longer, and a program that had passed ended
// "Killed". TerminateProcess on itself leaves the process at once, without
// that part; a process killed before it got here still ends "Killed".
#include <gtest/gtest.h>

#include <windows.h>

#include <process.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  _cexit();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
