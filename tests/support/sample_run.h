#pragma once
// Runs the installed sample title's Varnix.exe as a player starts it, with
// a few environment variables set for the child only, answering its message
// boxes with Yes; returns its exit code (-1 when it could not be started or
// did not end, after a test failure).
#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "host/tests/message_boxes.h"
#include "tests/support/sample_files.h"

inline DWORD RunInstalledSample(const std::wstring& arguments,
                                std::initializer_list<std::pair<const wchar_t*, std::wstring>> environment) {
  const std::wstring program = (SampleFolder() / "Varnix.exe").wstring();
  std::wstring command = L"\"" + program + L"\" " + arguments;
  for (const auto& [name, value] : environment) SetEnvironmentVariableW(name, value.c_str());
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  for (const auto& [name, value] : environment) SetEnvironmentVariableW(name, nullptr);
  if (!started) {
    ADD_FAILURE() << "cannot start Varnix.exe: " << GetLastError();
    return DWORD(-1);
  }
  if (!WaitAnsweringMessageBoxes(process, IDYES, nullptr)) ADD_FAILURE() << "Varnix.exe did not end";
  DWORD code = DWORD(-1);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}
