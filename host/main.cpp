// Entry point of Varnix.exe.
#include <windows.h>

#include <filesystem>
#include <string>

#include "host/log.h"

namespace {

std::filesystem::path ExecutableFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  return std::filesystem::path(std::wstring(path, n)).parent_path();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::filesystem::path data = ExecutableFolder();
  OpenLog((data / "logs").string(), "varnix", false);
  Log(LogInfo, "Varnix started");
  Log(LogInfo, "Exit (%d)", 0);
  FlushLog();
  return 0;
}
