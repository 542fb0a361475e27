#pragma once
// The process-wide log: one file in the data folder's logs folder, every line
// also copied to standard error.
#include <filesystem>
#include <string>

enum LogLevel : int {
  LogVerbose = 1,
  LogWarning = 2,
  LogError = 3,
  LogInfo = 4,
};

void InitLogClock();
void OpenLog(const std::filesystem::path& folder, const std::string& name, bool append);
std::filesystem::path MakeLogFileName(const std::filesystem::path& folder, const std::string& name, int n);
void Log(int level, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
void FlushLog();
std::filesystem::path GetLogPath();
// True when XBE_VERBOSE turns on levels 1 and 2; read once per process.
bool IsVerboseLogging();
// The rule behind IsVerboseLogging for one value of XBE_VERBOSE (null: unset).
bool VerboseSwitchFromValue(const char* value);
// One log line, "[%9.3f] %s%s\n", into a buffer of 4300 bytes; returns the
// number of bytes to write (at most 4299, so an overlong line is cut).
int FormatLogLine(char (&line)[4300], double seconds, int level, const char* message);
