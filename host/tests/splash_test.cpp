// The splash: which file is shown (.bmp before .png, a damaged one skipped
// with one line), none on a relaunch, and its minimum time on screen.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/folders.h"
#include "host/log.h"
#include "host/splash.h"
#include "host/tests/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A 1 x 1 PNG with alpha.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x64, 0x60, 0xF8, 0x5F, 0x0F, 0x00, 0x02, 0x87, 0x01, 0x80, 0xEB, 0x47, 0xBA, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// A 2 x 3 32-bit bottom-up BMP.
std::vector<char> Bmp() {
  // Despite its name, pixels is a byte count: 2 * 3 * 4 = 24. Rows of 8 bytes are already a
  // multiple of four, so the format asks for no padding.
  const uint32_t width = 2, height = 3, pixels = width * height * 4;
  // 54 is the 14-byte file header plus the 40-byte info header, which makes the file 78 bytes
  // long. Fields not set below stay zero, among them the compression field, where zero means
  // uncompressed.
  std::vector<char> bytes(54 + pixels, 0);
  // Copying with memcpy allows offsets such as 2 and 10, which are not aligned for a 32-bit store.
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); };
  bytes[0] = 'B';
  bytes[1] = 'M';
  put32(2, uint32_t(bytes.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  // A positive height is what marks the rows as stored bottom-up; a negative one would mean
  // top-down.
  put32(22, height);
  put16(26, 1);
  put16(28, 32);
  put32(34, pixels);
  for (uint32_t i = 0; i < pixels; ++i) bytes[54 + i] = char(0x80);
  return bytes;
}

// The stream is a temporary, so the file is closed when the statement ends and is complete before
// ShowSplash looks for it. Binary mode keeps newline bytes in the image data from being expanded.
void Write(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

class Splash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _putenv("XBE_VERBOSE=1");
    OpenLog(ProcessTempFolder() / "logs", "splash", false);
  }
  // The splash files live beside the executable, where a run that was killed
  // (a time-out, Ctrl+C) leaves them: each test starts without them.
  void SetUp() override { RemoveSplashFiles(); }
  // Also called by hand between the cases of the table test, so it has to work more than once per
  // test.
  void TearDown() override {
    DestroySplashWindow();
    RemoveSplashFiles();
  }
  // A file that is not there is no error for fs::remove, so neither has to exist.
  static void RemoveSplashFiles() {
    for (const char* name : {"splash.bmp", "splash.png"}) fs::remove(GetExecutableFolder() / name);
  }
  // The log is opened once for the whole suite, so a test reads only what was added after an
  // offset it took earlier with LogSize. The flush must come before the read, and binary mode
  // keeps offsets equal to bytes in the file. An offset beyond the end makes substr throw.
  static std::string NewLog(size_t from) {
    FlushLog();
    std::ifstream in(GetLogPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str().substr(from);
  }
  static size_t LogSize() { return NewLog(0).size(); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(Splash, TheBitmapComesFirstAndADamagedOneFallsBackToThePng) {
  // Set at most one of bmp and damagedBmp, and one of png and damagedPng: both of a pair write the
  // same file, and the second would replace the first.
  struct Case {
    bool bmp, damagedBmp, png, damagedPng;
    bool shown;
    const char* used;  // "splash.bmp, 2x3" etc.
    size_t unreadable;
  } cases[] = {
      {false, false, false, false, false, nullptr, 0},
      {true, false, true, false, true, "splash.bmp, 2x3", 0},
      {false, true, true, false, true, "splash.png, 1x1", 1},
      {false, false, true, false, true, "splash.png, 1x1", 0},
      {false, true, false, true, false, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bmp << c.damagedBmp << c.png << c.damagedPng);
    if (c.bmp) Write(GetExecutableFolder() / "splash.bmp", Bmp());
    if (c.damagedBmp) Write(GetExecutableFolder() / "splash.bmp", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'});
    if (c.png) Write(GetExecutableFolder() / "splash.png", std::vector<char>(kPng, kPng + sizeof kPng));
    if (c.damagedPng) Write(GetExecutableFolder() / "splash.png", {'\x89', 'P', 'N', 'G', 0, 0});
    // Taken after the files are written and just before the call, so messages of earlier cases are
    // not counted again.
    const size_t from = LogSize();
    EXPECT_EQ(ShowSplash(), c.shown);
    const std::string log = NewLog(from);
    // One line is expected per damaged file tried: none when a good bitmap is found first, one
    // when the PNG steps in, two when both are damaged and nothing is shown.
    EXPECT_EQ(Count(log, "could not be read ("), c.unreadable) << log;
    if (c.used) EXPECT_NE(log.find(c.used), std::string::npos) << log;
    // The fixture cleans up only around the whole test, so without this call the next case would
    // find this one's files and window.
    TearDown();
  }
}

TEST_F(Splash, StaysUpForAtLeastASecond) {
  Write(GetExecutableFolder() / "splash.png", std::vector<char>(kPng, kPng + sizeof kPng));
  ASSERT_TRUE(ShowSplash());
  const auto start = std::chrono::steady_clock::now();
  EndSplash();
  // The clock starts only after ShowSplash has returned, when part of the minimum time may have
  // passed, so the bound is 900 ms and not a full second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  const auto again = std::chrono::steady_clock::now();
  EndSplash();  // only the first call after ShowSplash does anything
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(100));
}

}  // namespace
