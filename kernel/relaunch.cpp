// The process exit, the relaunch into a new instance with its hand-over,
// and the kept display written for the next instance.
#include <windows.h>

#include "kernel/relaunch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "audio/output.h"
#include "host/folders.h"
#include "host/game_window.h"
#include "host/log.h"
#include "host/window_state.h"
#include "net/xnet.h"
#include "kernel/boot.h"
#include "title/title_descriptor.h"

namespace kernel {

namespace {

constexpr uint32_t kDisplayMagic = 0x50535044;  // "DPSP"
constexpr DWORD kHandoverWait = 15000;
constexpr unsigned kSoundCloseBoundMs = 2000;
// A renderer's start-up takes well under a second on an idle machine and a
// few seconds on a busy one.
constexpr ULONGLONG kHoldBoundMs = 10000;

std::atomic<uint32_t> g_saved_data_address{0};
bool g_outgoing_marked = false;
std::string g_outgoing_note;

// The title can keep its display every frame: the failures past the first
// few are only counted.
constexpr uint32_t kLoggedWriteFailures = 8;
std::atomic<uint32_t> g_write_failures{0};

struct Piece {
  const void* bytes;
  size_t size;
};

// Writes the pieces one after another as the whole file. A file that could
// not be written whole is logged as failed and removed, so that the next
// instance never reads a part of it.
bool WriteWhole(const std::string& path, std::initializer_list<Piece> pieces) {
  std::FILE* file = OpenHostFile(path, L"wb");
  bool written = file != nullptr;
  for (const Piece& piece : pieces)
    written = written && std::fwrite(piece.bytes, 1, piece.size, file) == piece.size;
  if (file && std::fclose(file) != 0) written = false;
  if (!written) {
    if (file) RemoveHostFile(path);
    const uint32_t failures = g_write_failures.fetch_add(1) + 1;
    if (failures <= kLoggedWriteFailures)
      Log(LogError, "relaunch: cannot write %s%s", path.c_str(),
          failures == kLoggedWriteFailures ? " (further ones are counted, not logged)" : "");
  }
  return written;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

[[noreturn]] void StayUntilTheEnd() {
  for (;;) Sleep(INFINITE);
}

// The holds taken (EndHold), by every thread and by this one. A hold is
// counted before the end is looked at, and the end is claimed before the
// holds are counted: one of the two sides always sees the other.
std::atomic<LONG> g_holds{0};
thread_local LONG t_holds = 0;

// The first thread to end the process ends it; another that would meanwhile
// (the window closed as the title leaves) waits for that end, so that the
// end is made and logged once.
std::atomic<bool> g_ending{false};

// Waits until `count` has come down to `own`, the part of it this thread
// holds itself and cannot let go of while it waits, within `bound_ms`. False
// when the bound passed first.
bool AwaitCountDownTo(std::atomic<LONG>& count, LONG own, ULONGLONG bound_ms) {
  const ULONGLONG deadline = GetTickCount64() + bound_ms;
  for (LONG value = count.load(); value > own; value = count.load()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    WaitOnAddress(&count, &value, sizeof value, DWORD(deadline - now));
  }
  return true;
}

// Under Wine a thread still inside the system's libraries as the process is
// ended (a renderer starting: Vulkan instance, device and llvmpipe set-up)
// can fault in Wine's signal handler, and the clean end reads as a crash
// (139); such work is let finish first. One that outlasts the bound is left
// to the process's end.
void AwaitHolds() {
  if (!AwaitCountDownTo(g_holds, t_holds, kHoldBoundMs))
    Log(LogError, "end: work in the system's libraries still under way after %llu ms is cut short",
        static_cast<unsigned long long>(kHoldBoundMs));
}

// Crash reports under way, the ones this thread is writing, and the status of
// the first crash (0: none).
std::atomic<LONG> g_reports{0};
thread_local LONG t_writing = 0;
std::atomic<uint32_t> g_crash_status{0};
std::atomic<bool> g_cut_logged{false};
static_assert(kCrashReportBoundMs == 180000, "the bound the log lines name");

// A report the process ends without. Said once: a crash handler and the end
// may both come to it.
void LogCutReport(const char* how) {
  if (g_cut_logged.exchange(true)) return;
  Log(LogError, "crash report: the report %s; its dump is missing or incomplete", how);
  FlushLog();
}

// The status the process ends with: the crash's once a crash is being
// reported or was, after its report is written (a dump cut short by the
// end is lost), else `code`.
int StatusAfterCrashReports(int code) {
  const uint32_t status = g_crash_status.load();
  if (status == 0) return code;
  Log(LogError,
      "end: a crash was reported; the end waits for its report (at most 180 s), then the process ends with its "
      "status %08X",
      status);
  FlushLog();
  AwaitCrashReports();
  return int(status);
}

void ClaimTheEnd() {
  if (g_ending.exchange(true)) StayUntilTheEnd();
  AwaitHolds();
}

void LetGoOfHold() {
  --t_holds;
  g_holds.fetch_sub(1);
  WakeByAddressAll(&g_holds);
  if (g_ending.load()) StayUntilTheEnd();
}

[[noreturn]] void EndClaimed(int code) {
  FlushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  // The sound device's own threads are ended by closing it, not by the
  // process's end: under Wine the PulseAudio driver's timer thread, ended
  // from outside in its loop, now and then faults (139). A device that does
  // not close within the bound (its thread waiting for a lock this thread
  // holds) is left to the process's end.
  audio::StopOutputWithin(kSoundCloseBoundMs);
  code = StatusAfterCrashReports(code);
  TerminateProcess(GetCurrentProcess(), UINT(code));
  std::_Exit(code);  // not reached: the call ends the process it is made in
}

}  // namespace

void EndProcess(int code) {
  ClaimTheEnd();
  EndClaimed(code);
}

bool EndBegun() { return g_ending.load(); }

EndHold::EndHold() {
  g_holds.fetch_add(1);
  ++t_holds;
  if (g_ending.load()) LetGoOfHold();
}

EndHold::~EndHold() { LetGoOfHold(); }

void ExitProcessWithCode(int code) {
  ClaimTheEnd();
  // A crash being reported ends the process with its own status.
  if (g_crash_status.load() == 0) Log(LogInfo, "Exit (%d)", code);
  EndClaimed(code);
}

bool BeginCrashReport(uint32_t status) {
  uint32_t none = 0;
  const bool first = g_crash_status.compare_exchange_strong(none, status);
  // Counted before the holds go: an end they let through sees the report.
  g_reports.fetch_add(1);
  g_holds.fetch_sub(t_holds);
  t_holds = 0;
  WakeByAddressAll(&g_holds);
  return first;
}

CrashReportWriter::CrashReportWriter() { ++t_writing; }

CrashReportWriter::~CrashReportWriter() {
  --t_writing;
  g_reports.fetch_sub(1);
  WakeByAddressAll(&g_reports);
}

void AwaitCrashReports(bool may_log) {
  if (!AwaitCountDownTo(g_reports, t_writing, kCrashReportBoundMs)) {
    if (may_log) LogCutReport("did not finish within 180 s");
    return;
  }
  // This thread crashed (or aborted) while writing a report: that one never
  // finishes, and waiting for it would only wait out the bound.
  if (t_writing > 0 && may_log) LogCutReport("was cut short by a crash of its own writer");
}

const char* FindTranslatedImage(const std::string& launch_path) {
  const std::string path = Lower(launch_path);
  for (const GameImage& image : CurrentTitle.images) {
    const std::string name = Lower(image.xbe_file);
    if (name.empty() || path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0)
      continue;
    if (path.size() == name.size()) return image.code_name;
    const char before = path[path.size() - name.size() - 1];
    if (before == '\\' || before == ';') return image.code_name;
  }
  return nullptr;
}

std::wstring HandoverEventName(uint32_t process_id) {
  return std::wstring(L"Local\\") + CurrentTitle.short_title + L"Handover-" + std::to_wstring(process_id);
}

std::wstring RemoveWindowArgument(std::wstring arguments) {
  static const std::wstring option = L" --window ";
  const size_t at = arguments.find(option);
  if (at == std::wstring::npos) return arguments;
  const size_t end = arguments.find(L' ', at + option.size());
  arguments.erase(at, end == std::wstring::npos ? std::wstring::npos : end - at);
  return arguments;
}

std::wstring AppendWindowArgument() {
  HWND window = GetMainWindow();
  RECT rect;
  if (!window || IsIconic(window) || !GetWindowRect(window, &rect)) return L"";
  return L" --window " + std::to_wstring(rect.left) + L"," + std::to_wstring(rect.top) + L"," +
         std::to_wstring(rect.right) + L"," + std::to_wstring(rect.bottom);
}

std::wstring ArgumentsOf(const std::wstring& command_line) {
  if (!command_line.empty() && command_line[0] == L'"') {
    const size_t close = command_line.find(L'"', 1);
    return close == std::wstring::npos ? L"" : command_line.substr(close + 1);
  }
  const size_t space = command_line.find(L' ');
  return space == std::wstring::npos ? L"" : command_line.substr(space);
}

std::wstring RelaunchCommandLine(const std::wstring& executable, const std::wstring& command_line,
                                 const std::wstring& window_argument) {
  std::wstring line = L"\"" + executable + L"\"" + RemoveWindowArgument(ArgumentsOf(command_line)) + window_argument;
  if (line.find(L"--relaunched") == std::wstring::npos) line += L" --relaunched";
  return line;
}

void Relaunch(const char* code_name) {
  FlushLog();
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring executable(module, length);
  executable.erase(executable.find_last_of(L'\\') + 1);
  for (const char* c = code_name; *c; ++c) executable += wchar_t(static_cast<unsigned char>(*c));
  executable += L".exe";
  std::wstring command_line = RelaunchCommandLine(executable, GetCommandLineW(), AppendWindowArgument());

  XNetCloseAllSockets();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &process)) {
    // The game cannot go on: a failure, never reported as a clean end.
    // launch.bin stays, so the next start boots into the launch data.
    Log(LogError, "relaunch: cannot start %s.exe (%lu)", code_name, GetLastError());
    EndProcess(1);
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, HandoverEventName(process.dwProcessId).c_str());
  AllowSetForegroundWindow(process.dwProcessId);
  RelaunchInProgress.exchange(true);
  ResumeThread(process.hThread);
  if (event) {
    const HANDLE handles[2] = {event, process.hProcess};
    WaitForMultipleObjects(2, handles, FALSE, kHandoverWait);
    CloseHandle(event);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // What this instance's threads logged while it waited is appended after
  // the new instance's lines, never over them.
  EndProcess(0);
}

std::FILE* OpenHostFile(const std::string& path, const wchar_t* mode) { return _wfopen(FromUtf8(path).c_str(), mode); }
void RemoveHostFile(const std::string& path) { _wremove(FromUtf8(path).c_str()); }

bool WriteLaunchFile(const uint8_t* page, uint32_t bytes) { return WriteWhole(LaunchFilePath(), {{page, bytes}}); }

bool WriteDisplayFile(uint32_t surface, uint32_t format, uint32_t size, const uint8_t* pixels, uint32_t bytes) {
  const uint32_t header[7] = {kDisplayMagic, surface, format, size, bytes, g_outgoing_marked ? 1u : 0u,
                              uint32_t(g_outgoing_note.size())};
  return WriteWhole(DisplayFilePath(),
                    {{header, sizeof header}, {pixels, bytes}, {g_outgoing_note.data(), g_outgoing_note.size()}});
}

uint32_t SavedDataAddress() { return g_saved_data_address.load(); }
void SetSavedDataAddress(uint32_t address) { g_saved_data_address.store(address); }
void MarkDisplay() { g_outgoing_marked = true; }
void SetDisplayNote(const std::string& note) { g_outgoing_note = note; }

}  // namespace kernel
