/*
 * Defines the shared window globals and a UI mutex built on first use.
 */
#include "host/window_state.h"

HWND MainWindowHandle = nullptr;
bool ExclusiveModeActive = false;
int ForcedWidescreen = -1;

HWND GetMainWindow() { return MainWindowHandle; }

std::recursive_mutex& GetUiMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
