#pragma once
// The game window's shared state, read across the program.
#include <windows.h>

#include <mutex>

// The game window, set once by the start-up right after it is created.
extern HWND MainWindowHandle;
// An exclusive full-screen mode is in force on the window's monitor.
extern bool ExclusiveModeActive;
// Set by the title's start hook: 1 forces 16:9, 0 forces 4:3, -1 leaves it open.
extern int ForcedWidescreen;

HWND GetMainWindow();
// Serialises Dear ImGui and changes of the window between the window
// procedure, the renderers and the options page.
std::recursive_mutex& GetUiMutex();
