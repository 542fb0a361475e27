#pragma once
// For tests that run the installed sample title: where the build installs
// it, and the text of the files a run leaves (its log).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <initializer_list>
#include <utility>

#include "host/tests/message_boxes.h"
#include "tests/support/text_count.h"

// The sample as the build installs it: <build>/sample, for a test program
// two folders below the build (host/tests, tests/present).
inline std::filesystem::path SampleFolder() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  return std::filesystem::path(std::wstring(path, n)).parent_path().parent_path().parent_path() / "sample";
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the installed sample's Varnix.exe with `arguments`, verbose logging
// (the sample's own lines) and `variables` set for it, answering its message
// boxes with Yes; its exit code, or -1 when it did not start or end.
inline DWORD RunInstalledSample(const std::wstring& arguments,
                                std::initializer_list<std::pair<const wchar_t*, std::wstring>> variables = {}) {
  const std::wstring program = (SampleFolder() / "Varnix.exe").wstring();
  std::wstring command = L"\"" + program + L"\" " + arguments;
  SetEnvironmentVariableW(L"XBE_VERBOSE", L"1");
  for (const auto& [name, value] : variables) SetEnvironmentVariableW(name, value.c_str());
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(L"XBE_VERBOSE", nullptr);
  for (const auto& [name, value] : variables) SetEnvironmentVariableW(name, nullptr);
  if (!started) return DWORD(-1);
  DWORD code = DWORD(-1);
  if (WaitAnsweringMessageBoxes(process, IDYES, nullptr)) GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}
