// A program that leaves a process of its own behind, holding the program's
// standard output and error, as Wine's desktop process does when a program is
// the first of its prefix to need the desktop, and a file in the runner's
// folder for the run's files.
//   lingering <folder>          starts the child and ends at once
//   lingering <folder> child    waits until <folder>\release exists (at most
//                               60 s), then writes <folder>\child_ended
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

int Child(const std::wstring& folder) {
  for (int i = 0; i < 600 && !Exists(folder + L"\\release"); ++i) Sleep(100);
  HANDLE ended = CreateFileW((folder + L"\\child_ended").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ended != INVALID_HANDLE_VALUE) CloseHandle(ended);
  return 0;
}

int Parent(const std::wstring& folder) {
  // A file in the run's folder of the runner, which the child inherits and
  // holds open.
  wchar_t run[MAX_PATH];
  if (GetEnvironmentVariableW(L"VARNIX_TEST_TEMP", run, MAX_PATH)) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const HANDLE held = CreateFileW((std::wstring(run) + L"\\held.txt").c_str(), GENERIC_WRITE, 0, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::printf("lingering: run folder %ls%s\n", run, held == INVALID_HANDLE_VALUE ? " (no file made)" : "");
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" \"" + folder + L"\" child";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdOutput, startup.hStdError}) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::printf("lingering: CreateProcess failed (%lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::printf("lingering: parent done\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[2]) == L"child") return Child(argv[1]);
  if (argc == 2) return Parent(argv[1]);
  std::printf("usage: lingering <folder> [child]\n");
  return 2;
}
