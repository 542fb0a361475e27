#pragma once
// Answers the message boxes of a child process the way a player would, so
// that a test of the whole program never waits on a modal box: each box the
// child shows is read (caption and text) and closed with the given button.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

struct SeenMessageBox {
  std::wstring caption;
  std::wstring text;
};

namespace message_boxes_detail {

struct Search {
  DWORD process_id;
  std::vector<HWND> found;
};

inline BOOL CALLBACK CollectBox(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<Search*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t class_name[16] = {};
  if (owner == search->process_id && IsWindowVisible(window) &&
      GetClassNameW(window, class_name, int(std::size(class_name))) && std::wstring(class_name) == L"#32770")
    search->found.push_back(window);
  return TRUE;
}

}  // namespace message_boxes_detail

// The visible message boxes of a process.
inline std::vector<HWND> VisibleMessageBoxes(DWORD process_id) {
  message_boxes_detail::Search search{process_id, {}};
  EnumWindows(message_boxes_detail::CollectBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Waits until the process ends, answering its boxes with `button` (IDYES,
// IDNO, IDOK). The deadline, four minutes by the clock, lies far above what a
// run needs on a busy machine and only keeps a hang from holding the test.
// Returns false when the process had to be ended.
inline bool WaitAnsweringMessageBoxes(const PROCESS_INFORMATION& process, int button,
                                      std::vector<SeenMessageBox>* seen) {
  std::set<HWND> answered;
  const ULONGLONG deadline = GetTickCount64() + 240000;
  while (GetTickCount64() < deadline) {
    if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) return true;
    for (HWND box : VisibleMessageBoxes(process.dwProcessId)) {
      if (!answered.insert(box).second) continue;
      wchar_t caption[256] = {}, text[2048] = {};
      GetWindowTextW(box, caption, int(std::size(caption)));
      GetDlgItemTextW(box, 0xFFFF, text, int(std::size(text)));  // the box's message text
      if (seen) seen->push_back({caption, text});
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }
  }
  TerminateProcess(process.hProcess, 99);
  WaitForSingleObject(process.hProcess, INFINITE);
  return false;
}
