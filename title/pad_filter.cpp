// The title's pad hook. Every pad read of every thread (guest threads and the
// controller-port watcher) ends here, so the one-time set-up runs under
// std::call_once and the live command and poll time under a mutex.
#include "title/pad_filter.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "host/folders.h"
#include "host/log.h"
#include "title/pad_play.h"
#include "title/title_descriptor.h"
#include "title/title_settings.h"

namespace {

std::atomic<uint64_t> LastIntroVideoOpenMs{0};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::wstring EnvironmentValue(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

// Bad script lines logged one by one; the rest only counted.
constexpr size_t kShownScriptProblems = 20;

// Set once, on the first pad-0 read.
std::once_flag ScriptOnce;
int64_t ScriptTimeZeroNs = 0;
std::vector<InputScriptStep> ScriptSteps;
std::wstring LiveInputPath;

std::mutex LiveMutex;  // guards the two below
int64_t LastLivePollNs = 0;
LiveCommand Live;

void LoadInputScript() {
  ScriptTimeZeroNs = SteadyNs();
  const std::wstring t0 = EnvironmentValue(L"VARNIX_INPUT_T0");
  if (!t0.empty()) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100-ns units since 1601; 11644473600 s lie between 1601 and 1970.
    const int64_t since_1601 = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    const int64_t now_unix_ns = (since_1601 - 116444736000000000LL) * 100;
    ScriptTimeZeroNs += int64_t(_wcstoi64(t0.c_str(), nullptr, 10)) * 1000000 - now_unix_ns;
  }
  const std::wstring script = EnvironmentValue(L"VARNIX_INPUT_SCRIPT");
  if (!script.empty()) {
    std::ifstream in(std::filesystem::path(script), std::ios::binary);
    if (!in) {
      Log(LogError, "input script: cannot open %s", ToUtf8(script).c_str());
    } else {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<InputScriptProblem> problems;
      ScriptSteps = ParseInputScript(text, &problems);
      for (size_t i = 0; i < problems.size() && i < kShownScriptProblems; ++i)
        Log(LogWarning, "input script: line %zu skipped: %s", problems[i].line, problems[i].what.c_str());
      if (problems.size() > kShownScriptProblems)
        Log(LogWarning, "input script: %zu more bad lines skipped", problems.size() - kShownScriptProblems);
      Log(LogInfo, "input script: %zu steps from %s", ScriptSteps.size(), ToUtf8(script).c_str());
    }
  }
  LiveInputPath = EnvironmentValue(L"VARNIX_INPUT_LIVE");
}

// The live file's first word, and the file deleted through the same handle.
// Only a regular file counts: links are not followed, and a folder, device or
// pipe of that name is left alone. Empty when there is no such file.
bool TakeLiveWord(std::string& word) {
  const HANDLE file = CreateFileW(LiveInputPath.c_str(), GENERIC_READ | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                       !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  if (!regular) {
    static std::atomic<uint32_t> refusals{0};
    if (refusals.fetch_add(1) == 0)
      Log(LogWarning, "input script: %s is not a regular file, not read", ToUtf8(LiveInputPath).c_str());
    CloseHandle(file);
    return false;
  }
  char bytes[64];
  DWORD got = 0;
  if (!ReadFile(file, bytes, sizeof bytes, &got, nullptr)) got = 0;
  FILE_DISPOSITION_INFO dispose = {TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(file);
  word = std::string(FirstWord(std::string_view(bytes, got)));
  return true;
}

bool KeyDown(int key) { return (GetAsyncKeyState(key) & 0x8000) != 0; }

bool OurWindowInFront() {
  const HWND window = GetForegroundWindow();
  if (!window) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId();
}

}  // namespace

uint64_t SteadyMilliseconds() { return uint64_t(SteadyNs()) / 1000000; }

void ApplyInputScripts(uint32_t port, PadState* state) {
  if (port != 0) return;
  std::call_once(ScriptOnce, LoadInputScript);
  const int64_t now = SteadyNs();
  ApplyInputScriptSteps(ScriptSteps, double(now - ScriptTimeZeroNs) / 1e9, state);
  {
    std::lock_guard<std::mutex> lock(LiveMutex);
    if (!LiveInputPath.empty() && now - LastLivePollNs > 50000000) {
      LastLivePollNs = now;
      std::string word;
      if (TakeLiveWord(word)) Live = LiveCommandFromWord(word, now);
    }
    ApplyLiveCommand(Live, now, state);
  }
  state->connected = 1;
  if (OurWindowInFront()) ApplyKeyboard(KeyDown, state);
}

bool ObserveIntroVideoOpen(const std::string& guest_path) {
  if (SkipIntroSetting && IsIntroVideoPath(guest_path)) LastIntroVideoOpenMs.exchange(SteadyMilliseconds());
  return false;
}

void FilterPadState(uint32_t port, PadState* state) {
  ApplyInputScripts(port, state);
  ApplyIntroSkip(port, state, SteadyMilliseconds(), LastIntroVideoOpenMs.load());
}
