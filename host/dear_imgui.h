#pragma once
// The one Dear ImGui context of the process and its Win32 back end on the
// game window. The renderers start their own back ends on it later.
#include <windows.h>

// Creates the context (no .ini file; keyboard and gamepad navigation on) and
// starts the Win32 back end on the window. Main thread, once.
void StartDearImGui(HWND window);

// Hands a message of the game window to the Win32 back end under the UI
// mutex; true when the back end consumed it. False while there is no context.
bool ForwardToDearImGui(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
