// Starts the installed sample title's Varnix.exe the way a player would and
// clicks through its message boxes: the sample is by construction not the
// release the port was made from, so every start asks whether to start it
// anyway. Each box's text is printed; the exit code is Varnix.exe's.
//
//   sample_runner SAMPLE_FOLDER [ARGUMENTS FOR Varnix.exe...]
//
// With VARNIX_RUN_CAPTURE set it presses F3 in the game's window two seconds
// after the window appears, as a developer asking for a frame capture would.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/tests/message_boxes.h"

namespace {

struct WindowSearch {
  DWORD process;
  HWND found;
};

// The game's own window: a visible top-level window of the process that is
// not a message box.
HWND GameWindow(DWORD process) {
  WindowSearch search{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<WindowSearch*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (owner != s->process || !IsWindowVisible(window) || std::wstring(name) == L"#32770") return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void PressF3WhenTheWindowShows(DWORD process) {
  for (int i = 0; i < 600; ++i) {
    if (HWND window = GameWindow(process)) {
      Sleep(2000);
      PostMessageW(window, WM_KEYDOWN, VK_F3, 0);
      std::printf("sample_runner: pressed F3 for a frame capture\n");
      return;
    }
    Sleep(100);
  }
}

}  // namespace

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
  if (std::getenv("VARNIX_RUN_CAPTURE")) std::thread(PressF3WhenTheWindowShows, process.dwProcessId).detach();
  std::vector<SeenMessageBox> seen;
  const bool ended = WaitAnsweringMessageBoxes(process, IDYES, &seen);
  for (const SeenMessageBox& box : seen) std::printf("sample_runner: message box: %ls\n", box.text.c_str());
  if (!ended) std::fprintf(stderr, "sample_runner: Varnix.exe did not end and was stopped\n");
  DWORD code = 2;
  GetExitCodeProcess(process.hProcess, &code);
  return int(code);
}
