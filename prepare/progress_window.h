#pragma once
// The progress window of a normal start: its state, readable by its tests.
#include <windows.h>

#include <cstdint>
#include <filesystem>

// Posted by the worker when the build ended; wParam 1 on success.
inline constexpr UINT WorkerFinishedMessage = WM_APP + 1;

extern HWND ProgressWindow;
extern bool StartChoice;
extern uint64_t CompilerFolderSize;
extern uint32_t PreviousPadButtons;

LRESULT CALLBACK PreparationWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The sum of the sizes of all regular files below a folder; what was summed
// so far when the walk fails part-way.
uint64_t MeasureFolderSize(const std::filesystem::path& folder);
