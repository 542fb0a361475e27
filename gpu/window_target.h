#pragma once
// Whether a renderer may make a surface or swap chain for the game window.
#include <windows.h>

namespace gpu {

// False, logged with the renderer's name, once the window is gone or the
// process's end has begun: the end does not wait for a renderer that would
// still start, and under Wine a swap chain made for a window already
// destroyed faults inside the system's graphics library (Windows returns an
// error there).
bool WindowTakesSwapChain(HWND window, const char* renderer);

// Test switch for the tests that run the installed program and close its
// window (VARNIX_END_TEST), read by the process's first renderer start-up
// only: "close-as-renderer-starts" posts WM_CLOSE to the game window as that
// start-up begins, and its first surface or swap chain waits until the end
// has begun, the order of a player who closes the window while the device
// is being made; "fault-as-renderer-starts" then faults there, as a
// start-up that crashes inside the system's libraries. Nothing else reads
// the variable. True when it closed the window.
bool CloseWindowIfTestAsks();

}  // namespace gpu
