// Starts the installed sample title's Varnix.exe the way a player would and
// clicks through its message boxes: the sample is by construction not the
// release the port was made from, so every start asks whether to start it
// anyway. Each box's text is printed; the exit code is Varnix.exe's.
//
//   sample_runner SAMPLE_FOLDER [ARGUMENTS FOR Varnix.exe...]
#include <windows.h>

#include <cstdio>
#include <string>

#include "host/tests/message_boxes.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sample_runner SAMPLE_FOLDER [ARGUMENTS...]\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  const std::wstring program = folder + L"\\Varnix.exe";
  std::wstring command = L"\"" + program + L"\"";
  for (int i = 2; i < argc; ++i) command += L" \"" + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &process)) {
    std::fprintf(stderr, "sample_runner: cannot start %ls (%lu)\n", program.c_str(), GetLastError());
    return 2;
  }
  std::vector<SeenMessageBox> seen;
  const bool ended = WaitAnsweringMessageBoxes(process, IDYES, &seen);
  for (const SeenMessageBox& box : seen) std::printf("sample_runner: message box: %ls\n", box.text.c_str());
  if (!ended) std::fprintf(stderr, "sample_runner: Varnix.exe did not end and was stopped\n");
  DWORD code = 2;
  GetExitCodeProcess(process.hProcess, &code);
  return int(code);
}
