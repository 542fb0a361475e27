// The relaunch's rules: which launch paths name a translated image, the new
// instance's command line, the hand-over event's name, and the display file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/boot.h"
#include "kernel/relaunch.h"
#include "title/title_descriptor.h"

namespace {

// The part after the last backslash or semicolon is compared without regard to case and must match
// as a whole: mydefault.xbe fails, and so does a path ending in a backslash, where nothing
// follows.
TEST(Relaunch, FindTranslatedImage) {
  struct Case {
    const char* path;
    const char* code;
  } cases[] = {
      {"D:\\DEFAULT.XBE", "Varnix"},
      {"\\Device\\Harddisk0\\Partition1\\Game;default.xbe", "Varnix"},
      {"D:\\mydefault.xbe", nullptr},
      {"default.xbe", "Varnix"},
      {"D:\\default.xbe\\", nullptr},
      {"", nullptr},
      {"D:\\other.xbe", nullptr},
  };
  for (const Case& c : cases) {
    const char* code = kernel::FindTranslatedImage(c.path);
    if (c.code)
      EXPECT_STREQ(code, c.code) << c.path;
    else
      EXPECT_EQ(code, nullptr) << c.path;
  }
}

// The program name gives way to the quoted new path, an old --window goes together with its value,
// and a single --relaunched ends the line even if the old line had one. After an unended quote,
// the rest of the line counts as the program name.
TEST(Relaunch, CommandLineOfTheNewInstance) {
  struct Case {
    const wchar_t* line;
    const wchar_t* window;
    const wchar_t* expected;
  } cases[] = {
      {L"\"C:\\a b\\Varnix.exe\" --game x", L" --window 5,6,7,8",
       L"\"C:\\g\\Varnix.exe\" --game x --window 5,6,7,8 --relaunched"},
      {L"\"C:\\a\\Varnix.exe\" --window 1,2,3,4 --game x", L" --window 5,6,7,8",
       L"\"C:\\g\\Varnix.exe\" --game x --window 5,6,7,8 --relaunched"},
      {L"Varnix.exe --relaunched --window 1,2,3,4", L"", L"\"C:\\g\\Varnix.exe\" --relaunched"},
      {L"Varnix.exe", L"", L"\"C:\\g\\Varnix.exe\" --relaunched"},
      {L"\"C:\\unended", L"", L"\"C:\\g\\Varnix.exe\" --relaunched"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kernel::RelaunchCommandLine(L"C:\\g\\Varnix.exe", c.line, c.window), c.expected);
  EXPECT_EQ(kernel::RemoveWindowArgument(L" --a --window 1,2,3,4"), L" --a");
  EXPECT_EQ(kernel::RemoveWindowArgument(L" --a"), L" --a");
  EXPECT_EQ(kernel::AppendWindowArgument(), L"") << "no game window in this process";
}

TEST(Relaunch, HandoverEventName) {
  // The number is printed in decimal: 4660 is 0x1234, so a hexadecimal name would end in 1234.
  EXPECT_EQ(kernel::HandoverEventName(4660), std::wstring(L"Local\\") + CurrentTitle.short_title + L"Handover-4660");
}

TEST(Relaunch, DisplayFileHoldsHeaderPixelsAndNote) {
  const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The stream is closed before the removal because Windows does not delete a file that is still
  // open this way. Removing it keeps the second call from reading the first one's output.
  auto written = [&] {
    kernel::WriteDisplayFile(0x12340001, 0x55, 0x66, pixels, 8);
    std::ifstream in(kernel::DisplayFilePath(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::remove(kernel::DisplayFilePath().c_str());
    return bytes;
  };
  std::vector<char> bytes = written();
  // Seven 32-bit header words make 28 bytes and the 8 pixel bytes follow, so the last pixel is
  // byte 35.
  ASSERT_EQ(bytes.size(), 28u + 8);
  uint32_t header[7];
  std::memcpy(header, bytes.data(), 28);
  EXPECT_EQ(header[0], 0x50535044u);
  EXPECT_EQ(header[1], 0x12340001u);
  EXPECT_EQ(header[4], 8u);
  EXPECT_EQ(header[5], 0u);
  EXPECT_EQ(header[6], 0u);
  EXPECT_EQ(bytes[35], 8);
  // Mark and note are kept until the next write, which stores them in words 5 and 6, the latter as
  // the note's length.
  kernel::MarkDisplay();
  kernel::SetDisplayNote("kept");
  bytes = written();
  ASSERT_EQ(bytes.size(), 28u + 8 + 4);
  std::memcpy(header, bytes.data(), 28);
  EXPECT_EQ(header[5], 1u);
  EXPECT_EQ(header[6], 4u);
  EXPECT_EQ(std::string(bytes.end() - 4, bytes.end()), "kept");
  // The note would otherwise carry over into files written by later tests.
  kernel::SetDisplayNote("");
}

}  // namespace
