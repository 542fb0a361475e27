#pragma once
// The game window: its class and creation, its placement by the display
// mode (exclusive full screen, borderless, windowed), and its procedure.
// Everything here runs on the main thread unless a comment says otherwise.
#include <windows.h>

#include <atomic>

#include "host/command_line.h"

// Messages of the host to the game window.
constexpr UINT WM_APP_APPLY_DISPLAY_MODE = WM_APP + 1;  // no parameters
constexpr UINT WM_APP_SHOW_GAME_WINDOW = WM_APP + 2;    // wParam nonzero: apply the display mode first

// The window procedure has posted WM_APP_APPLY_DISPLAY_MODE after an
// activation and it has not run yet.
extern bool ModeReapplyPending;
// Set by the relaunch once the new instance may take the foreground: losing
// the focus then keeps the exclusive mode.
extern std::atomic<bool> RelaunchInProgress;

// Registers the window class and creates the hidden game window at the
// rectangle; null when it cannot be created, after a log line naming the
// step that failed and its error.
HWND CreateGameWindow(HINSTANCE instance, const WindowRect& rect);

// Places the window by the settings' display mode on the monitor it lies on.
void ApplyDisplayMode();
// Any thread: asks the main thread to place the window again.
void PostApplyDisplayMode();
// Any thread except the main one: shows the game window (after placing it
// when apply is set) and returns once the main thread has done so.
void SendShowGameWindow(bool apply);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
