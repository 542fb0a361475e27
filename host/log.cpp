#include "host/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "host/log_file.h"

namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t g_clock_start = 0;
std::filesystem::path* g_log_path = nullptr;

// Never destroyed: threads may still log while the process ends.
LogFile& TheLogFile() {
  static LogFile* file = new LogFile;
  return *file;
}

// Lines not yet written (verbose ones wait for the next flush), whole lines
// only, so that each flush is one append that no other process can split.
// On Windows the file is text: every line end is stored as CR LF.
char g_pending[32768];
size_t g_pending_size = 0;

void WritePendingLocked() {
  TheLogFile().Append(g_pending, g_pending_size);
  g_pending_size = 0;
}

void AddPendingLocked(const char* line, int length) {
  // Room for the longest line with every byte a line end.
  if (g_pending_size + 2 * size_t(length) > sizeof g_pending) WritePendingLocked();
  for (int i = 0; i < length; ++i) {
#ifdef _WIN32
    if (line[i] == '\n') g_pending[g_pending_size++] = '\r';
#endif
    g_pending[g_pending_size++] = line[i];
  }
}

struct LogClockInit {
  LogClockInit() { InitLogClock(); }
} g_log_clock_init;

void RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec && std::filesystem::exists(from, ec)) {
    // Across volumes a rename fails; copy and remove instead.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::remove(from, ec);
  }
}

}  // namespace

void InitLogClock() {
  if (g_log_path) return;
  g_clock_start = NowNs();
  g_log_path = new std::filesystem::path();
  std::atexit([] {
    delete g_log_path;
    g_log_path = nullptr;
  });
}

bool VerboseSwitchFromValue(const char* value) {
  return value && value[0] != '\0' && value[0] != '0';
}

bool IsVerboseLogging() {
  static const bool verbose = VerboseSwitchFromValue(std::getenv("XBE_VERBOSE"));
  return verbose;
}

int FormatLogLine(char (&line)[4300], double seconds, int level, const char* message) {
  const int length = std::snprintf(line, sizeof line, "[%9.3f] %s%s\n", seconds,
                                   level == LogError ? "error: " : "", message);
  if (length < 0) return 0;
  return length > int(sizeof line) - 1 ? int(sizeof line) - 1 : length;
}

std::filesystem::path MakeLogFileName(const std::filesystem::path& folder, const std::string& name, int n) {
  return folder / (name + "." + std::to_string(n) + ".log");
}

void OpenLog(const std::filesystem::path& folder, const std::string& name, bool append) {
  std::lock_guard<std::mutex> lock(LogMutex());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path path = folder / (name + ".log");
  if (g_log_path) *g_log_path = path;
  // Only one open per process in the program; a second open (tests) first
  // writes what the first file still owes.
  WritePendingLocked();
  TheLogFile().Close();
  if (!append) {
    for (int n = 4; n >= 1; --n)
      RenameReplacing(MakeLogFileName(folder, name, n), MakeLogFileName(folder, name, n + 1));
    RenameReplacing(path, MakeLogFileName(folder, name, 1));
  }
  // The predecessor of a relaunched instance may still write its file: it is
  // appended to, never emptied.
  TheLogFile().Open(path, !append);
  // What is still pending when the program ends, as the C library flushes its
  // streams at exit.
  static const bool flush_at_exit = std::atexit([] { FlushLog(); }) == 0;
  (void)flush_at_exit;
}

void Log(int level, const char* format, ...) {
  if (level <= LogWarning && !IsVerboseLogging()) return;
  char message[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const double seconds = double(NowNs() - g_clock_start) / 1e9;

  std::lock_guard<std::mutex> lock(LogMutex());
  char line[4300];
  const int length = FormatLogLine(line, seconds, level, message);
  if (TheLogFile().IsOpen()) {
    AddPendingLocked(line, length);
    if (level >= LogWarning) WritePendingLocked();
  }
  std::fwrite(line, 1, size_t(length), stderr);
}

void FlushLog() {
  std::lock_guard<std::mutex> lock(LogMutex());
  WritePendingLocked();
}

std::filesystem::path GetLogPath() {
  std::lock_guard<std::mutex> lock(LogMutex());
  return g_log_path ? *g_log_path : std::filesystem::path();
}
