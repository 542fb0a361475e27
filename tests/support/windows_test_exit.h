// How a Windows test program ends: it runs this program's exit work (static
// destructors, functions registered with atexit, streams flushed), then ends
// the process from its Windows side with the tests' result.
//
// Returning from main, a Wine process closes its connection to the wineserver
// and only then runs the exit work of the host libraries it loaded (Mesa's
// and LLVM's join their threads); the wineserver kills a process that is
// still there half a second after that connection closed. On a busy machine
// the host libraries' part takes longer, and a program that had passed ended
// "Killed". TerminateProcess on itself leaves the process at once, without
// that part; a process killed before it got here still ends "Killed".
#pragma once

#include <windows.h>

#include <process.h>

// Does not return; typed so that main can end with `return EndTestProgram(...)`.
inline int EndTestProgram(int result) {
  _cexit();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
