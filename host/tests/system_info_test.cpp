// The system-information header as the first lines of a fresh log.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/system_info.h"
#include "host/tests/temp_folder.h"

namespace {

// The log's lines without their time stamps.
std::vector<std::string> LogMessages(const std::filesystem::path& path) {
  // Binary mode leaves the carriage return of each line ending in place, and getline removes only
  // the newline, so the loop strips it itself.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first "] " is taken as the end of the stamp. A line without one is kept whole.
    const size_t end = line.find("] ");
    messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return messages;
}

TEST(SystemInfo, HeaderLinesOpenAFreshLog) {
  TempFolder folder("header");
  OpenLog(folder.path().string(), "header", false);
  LogSystemInfo();
  FlushLog();
  const std::vector<std::string> lines = LogMessages(GetLogPath());

  const std::string desktop =
      "Desktop: " + std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" + std::to_string(GetSystemMetrics(SM_CYSCREEN));
  // Under Wine the OS line ends in its version; the bench runs Wine.
  const std::vector<std::string> patterns = {
      R"(Varnix: Iron Hollow \(default\.xbe\), \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)",
      R"(Path: [A-Za-z]:\\.*)",
      R"(OS: .+ on Wine \d+\.\d+.*)",
      R"(CPU: \S(.*\S)? \(\d+ threads\))",
      R"(RAM: \d+\.\d GB)",
      R"(GPU 1: .+)",
  };
  // The three extra lines are the desktop size, "Settings:" and at least one setting. Stopping
  // here keeps the indexing below within the vector.
  ASSERT_GE(lines.size(), patterns.size() + 3);
  // regex_match must cover the entire line, so trailing text that a pattern does not allow fails
  // as well.
  for (size_t i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << i << ": " << lines[i];
  // The number of adapters depends on the machine, so the desktop line has no fixed index. With
  // one further adapter at ends at 7, and the check below then needs at least 10 lines.
  size_t at = patterns.size();
  while (at < lines.size() && lines[at].rfind("GPU ", 0) == 0) ++at;  // further adapters
  ASSERT_LT(at + 2, lines.size());
  EXPECT_EQ(lines[at], desktop);
  EXPECT_EQ(lines[at + 1], "Settings:");
  EXPECT_EQ(lines[at + 2].rfind("  ", 0), 0u) << lines[at + 2];
  for (const std::string& line : lines) EXPECT_EQ(line.find("error: "), std::string::npos) << line;
}

TEST(SystemInfo, RegistryStringsAreTextOrEmpty) {
  HKEY key;
  // Fatal on failure, because key is not initialized and would hold no usable handle for the reads
  // and the close that follow.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_FALSE(ReadRegistryString(key, "CurrentBuildNumber").empty());
  EXPECT_EQ(ReadRegistryString(key, "NoSuchValueHere"), "");
  RegCloseKey(key);
}

}  // namespace
