/*
 * Checks the log from a single formatted line up to files shared by several writers. The LogLine
 * tests call the formatting and switch functions on plain values; the LogFile tests write through
 * OpenLog and Log, or through LogFile handles of their own, and read the text back from disk. The
 * open log is state shared by the whole process, so a test calls FlushLog before it reads and
 * ParkLog before its TempFolder goes out of scope.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"
#include "host/log_file.h"
#include "host/tests/temp_folder.h"

namespace {

// A file that cannot be opened gives no lines, just as an empty one does, so the callers check a
// count or a text rather than an open error.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // getline stops at the line feed alone; a carriage return left before it would break the
    // comparisons of whole lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Points the log elsewhere so that a test's folder can be removed.
void ParkLog() {
  OpenLog(ProcessTempFolder() / "parked", "parked", false);
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(LogLine, Format) {
  struct Case {
    double seconds;
    int level;
    const char* message;
    const char* expected;
  };
  // The seconds fill a field nine wide with three decimals, so 0.012 gets four spaces in front and
  // 123456789.25 widens the field to thirteen. Only the error level adds a word before the
  // message; a warning looks like an info line.
  const Case cases[] = {
      {0.012, LogInfo, "boot: ready", "[    0.012] boot: ready\n"},
      {0.012, LogError, "boot: failed", "[    0.012] error: boot: failed\n"},
      {1.5, LogVerbose, "v", "[    1.500] v\n"},
      {2.0, LogWarning, "w", "[    2.000] w\n"},
      {123456789.25, LogInfo, "x", "[123456789.250] x\n"},  // the field grows
  };
  for (const Case& c : cases) {
    char line[4300];
    const int n = FormatLogLine(line, c.seconds, c.level, c.message);
    // Building the string from n bytes checks the returned length too: it counts the line feed but
    // no terminator.
    EXPECT_EQ(std::string(line, size_t(n)), c.expected);
  }
}

TEST(LogLine, OverlongLineIsCutAt4299Bytes) {
  const std::string message(5000, 'x');
  char line[4300];
  // The prefix takes 19 bytes, so 4280 of the 5000 letters fit. The last byte is then a letter: a
  // line cut here has no line feed.
  ASSERT_EQ(FormatLogLine(line, 0.0, LogError, message.c_str()), 4299);
  EXPECT_EQ(std::string(line, 19), "[    0.000] error: ");
  EXPECT_EQ(line[4298], 'x');
}

TEST(LogLine, VerboseSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  // A leading 0 decides for off, whatever follows it, so "0x" is off. Words are not interpreted:
  // "false" is on, and so is " 0", which begins with a space.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0x", false},
                        {"1", true},      {"yes", true}, {"false", true}, {" 0", true}};
  for (const Case& c : cases) EXPECT_EQ(VerboseSwitchFromValue(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(LogFile, KeepsFivePreviousRunsAndAppendsWhenRelaunched) {
  TempFolder temp("log");
  const std::string folder = (temp.path() / "logs").string();  // created by OpenLog
  // Each open with false starts a new file and moves the earlier ones up by one number. After
  // seven runs varnix.log holds run 7, number 1 holds run 6 and number 5 holds run 2; run 1 has
  // dropped out.
  for (int run = 1; run <= 7; ++run) {
    OpenLog(folder, "varnix", false);
    Log(LogInfo, "run %d", run);
    FlushLog();
  }
  const std::filesystem::path logs = folder;
  EXPECT_TRUE(Contains(ReadLines(logs / "varnix.log"), "run 7"));
  for (int n = 1; n <= 5; ++n) {
    const auto lines = ReadLines(MakeLogFileName(folder, "varnix", n));
    ASSERT_EQ(lines.size(), 1u) << n;
    EXPECT_NE(lines[0].find("run " + std::to_string(7 - n)), std::string::npos) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(logs / "varnix.6.log"));
  EXPECT_EQ(GetLogPath(), (logs / "varnix.log").string());

  // With true nothing is renumbered: the line joins run 7 in the current file, and number 1 still
  // holds run 6.
  OpenLog(folder, "varnix", true);
  Log(LogInfo, "relaunched run");
  FlushLog();
  const auto current = ReadLines(logs / "varnix.log");
  ASSERT_EQ(current.size(), 2u);
  EXPECT_NE(current[0].find("run 7"), std::string::npos);
  EXPECT_NE(current[1].find("relaunched run"), std::string::npos);
  EXPECT_TRUE(Contains(ReadLines(logs / "varnix.1.log"), "run 6"));

  // Another instance keeps its own file and its own numbered ones.
  OpenLog(folder, "varnix-2", false);
  Log(LogInfo, "instance two");
  // No flush comes before this second open, so the line just logged has to be in its file by the
  // time that file is renumbered.
  OpenLog(folder, "varnix-2", false);
  FlushLog();
  EXPECT_TRUE(Contains(ReadLines(logs / "varnix-2.1.log"), "instance two"));
  EXPECT_EQ(ReadLines(logs / "varnix.log").size(), 2u);
  ParkLog();
}

// On a relaunch the ending instance still logs (its audio thread) after the
// new one has appended its first lines to the same file: neither overwrites
// the other.
TEST(LogFile, ALineOfAnotherWriterIsNeverOverwritten) {
  TempFolder temp("logshared");
  const std::string folder = temp.path().string();
  OpenLog(folder, "shared", false);
  Log(LogInfo, "old instance: relaunching");
  // The temporary stream closes at the end of this statement, so its line is in the file before
  // the next Log call. The order checked below also needs the first line to be there already,
  // without a flush.
  std::ofstream(temp.path() / "shared.log", std::ios::app) << "[    0.100] Relaunched: default.xbe\n";
  Log(LogInfo, "audio: output starved");
  FlushLog();
  const auto lines = ReadLines(temp.path() / "shared.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] old instance: relaunching"), std::string::npos);
  EXPECT_EQ(lines[1], "[    0.100] Relaunched: default.xbe");
  EXPECT_NE(lines[2].find("] audio: output starved"), std::string::npos);
  ParkLog();
}

// Test programs remove their data folder with the log still open. Under Wine
// a log shared for deletion stayed listed while its deletion was pending, and
// the removal looped over it for ever; it is not shared for deletion, as the
// C library's streams are not.
TEST(LogFile, RemovingTheFolderOfTheOpenLogEnds) {
  TempFolder temp("logremoved");
  OpenLog(temp.path().string(), "removed", false);
  Log(LogInfo, "before the removal");
  std::error_code ec;
  // With an error code the removal reports a file it cannot delete instead of throwing. The code
  // is not checked, since the test is about the call returning at all.
  std::filesystem::remove_all(temp.path(), ec);
#ifdef _WIN32
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "removed.log")) << "an open log is not deleted";
#endif
  Log(LogInfo, "after the removal");
  FlushLog();
  ParkLog();
}

TEST(LogFile, WritersAppendingAtOnceKeepEveryLineWhole) {
  TempFolder temp("lograce");
  const std::filesystem::path path = temp.path() / "race.log";
  LogFile first;
  ASSERT_TRUE(first.Open(path, true));
  constexpr int kLines = 400;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&path, w] {
      LogFile file;  // a handle of its own, as another process has
      // A failed assertion here leaves only this thread's function; the count of lines after the
      // join then fails as well.
      ASSERT_TRUE(file.Open(path, false));
      for (int i = 0; i < kLines; ++i) {
        // The letters run from 50 to 249 per line and differ by writer, so a line that is
        // overwritten or mixed with another no longer matches its expected text.
        const std::string line = "writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                                 std::string(size_t(50 + i % 200), char('a' + w)) + "\n";
        file.Append(line.data(), line.size());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), size_t(2 * kLines));
  // The two writers may alternate in any order, but each one's own lines must come as 0, 1, 2 and
  // so on. A torn line that matches neither prefix is compared as writer 0 and fails there.
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    const int w = line.compare(0, 9, "writer 1 ") == 0 ? 1 : 0;
    const std::string expected = "writer " + std::to_string(w) + " line " + std::to_string(next[w]) + " " +
                                 std::string(size_t(50 + next[w] % 200), char('a' + w));
    ASSERT_EQ(line, expected);
    ++next[w];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

TEST(LogFile, MessagesAreCutAt4095Characters) {
  TempFolder temp("logcut");
  const std::string folder = temp.path().string();
  OpenLog(folder, "cut", false);
  Log(LogInfo, "%s", std::string(4095, 'a').c_str());
  // One letter more than fits: the last b is lost and the line still ends properly. The 12
  // characters skipped below are the time in brackets and a space, a width that holds up to
  // 99999.999 seconds.
  Log(LogInfo, "%s", std::string(4096, 'b').c_str());
  FlushLog();
  const auto lines = ReadLines(temp.path() / "cut.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(12), std::string(4095, 'a'));
  EXPECT_EQ(lines[1].substr(12), std::string(4095, 'b'));
  ParkLog();
}

TEST(LogFile, LevelsBelowThreeNeedVerboseLogging) {
  if (IsVerboseLogging()) GTEST_SKIP() << "XBE_VERBOSE is set for this run";
  TempFolder temp("loglevels");
  OpenLog(temp.path().string(), "levels", false);
  Log(LogVerbose, "verbose line");
  Log(LogWarning, "warning line");
  Log(LogError, "error line");
  Log(LogInfo, "info line");
  FlushLog();
  const auto lines = ReadLines(temp.path() / "levels.log");
  // The warning is dropped along with the verbose line; the error and the info line remain in the
  // order of their calls.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] error: error line"), std::string::npos);
  EXPECT_NE(lines[1].find("] info line"), std::string::npos);
  ParkLog();
}

}  // namespace
