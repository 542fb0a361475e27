// Stand-ins of the host shell's later parts: crash reports, the system
// header, the game search, the preparation, splash and hand-over, the game
// window's procedure and display modes, Dear ImGui and the gamepads. The
// preparation's stand-ins are in preparation_standins.cpp.
#include "host/standins.h"

#include <fstream>
#include <iterator>

#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "title/title_descriptor.h"

LONG WINAPI CrashHandler(EXCEPTION_POINTERS*) {
  FlushLog();
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbortSignal(int) { CrashHandler(nullptr); }

void LogSystemInfo() {
  Log(LogInfo, "%ls", CurrentTitle.full_title);
  LogSettings();
}

bool LocateGame(GameLocation& location) {
  // No search and no release check yet: the --game folder or the assets
  // folder beside the executable, with its default.xbe when there is one.
  const std::wstring given = GetCommandLineValue(L"--game");
  const std::filesystem::path folder = given.empty() ? GetExecutableFolder() / "assets" : std::filesystem::path(given);
  location.folder = folder.wstring();
  std::ifstream xbe(folder / "default.xbe", std::ios::binary);
  if (xbe) location.xbe_bytes.assign(std::istreambuf_iterator<char>(xbe), std::istreambuf_iterator<char>());
  return true;
}

bool ShowSplash() { return false; }

bool BeginHandover() { return false; }

void ApplyDisplayMode() {}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void StartDearImGui(HWND) {}

void InitInput() {}
