// The game window's size rules, the frame limiter's deadlines and the texts
// of the system-information header, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>

#include "host/display_rules.h"
#include "host/system_info_text.h"

namespace {

// The rule is a ratio of at least 3:2, with the boundary itself counted as wide. 1440x960 is
// exactly 1.5 and passes, while one pixel less width, 1439x960, fails. A size of 0x0 has no ratio
// and must still answer true, as comparing width * 2 >= height * 3 would.
TEST(DisplayRules, WidescreenFromThreeToTwoOn) {
  struct Case {
    OutputSize size;
    bool widescreen;
  };
  const Case cases[] = {
      {{1280, 720}, true},  {{1440, 960}, true},  {{1280, 1024}, false}, {{640, 480}, false},
      {{1439, 960}, false}, {{0, 0}, true},       {{3440, 1440}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsWidescreenSize(c.size), c.widescreen) << c.size.width << "x" << c.size.height;
}

TEST(DisplayRules, WidescreenPreference) {
  struct Case {
    const char* environment;
    int forced;
    int title_default;
    int preference;
  };
  // The rows fix the order of precedence: the environment beats the forced value, which beats the
  // title's default, and -1 means no opinion. "0" wins over a forced 1, a forced 0 wins over a
  // default of 1, and three missing opinions give -1. The environment text need not be a number:
  // "yes" turns widescreen on, and "0x" turns it off.
  const Case cases[] = {
      {"0", 1, -1, 0},       {"1", 0, -1, 1},      {"yes", -1, -1, 1},  {"0x", 1, 1, 0},
      {"", 1, -1, 1},        {"", -1, -1, -1},     {nullptr, 0, 1, 0},  {nullptr, -1, 0, 0},
      {nullptr, -1, -1, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WidescreenPreferenceFrom(c.environment, c.forced, c.title_default), c.preference)
        << (c.environment ? c.environment : "(unset)") << " " << c.forced << " " << c.title_default;
}

TEST(DisplayRules, RenderScale) {
  struct Case {
    uint32_t percent, output_height, guest_height;
    float scale;
  };
  // The scale is percent / 100 * output_height / guest_height, so 50% of 720 over 480 is 0.5 * 1.5
  // = 0.75. Results below 0.1 are raised to 0.1, as 5% and 0% show, and a guest height of zero
  // gives 1.0 instead of a division by zero.
  const Case cases[] = {
      {50, 720, 480, 0.75f}, {5, 480, 480, 0.1f},   {100, 1080, 480, 2.25f},
      {100, 720, 0, 1.0f},   {0, 720, 480, 0.1f},   {200, 480, 480, 2.0f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(RenderScaleFor(c.percent, c.output_height, c.guest_height), c.scale)
        << c.percent << "% " << c.output_height << "/" << c.guest_height;
}

// Deadlines advance from the previous deadline, not from now, so a slightly late frame does not
// shift the ones after it. At 60 Hz a frame 24999999 ns late still gets deadline + 16666666, which
// has already passed. Only beyond two whole periods is the backlog dropped, and the cases at 2 *
// kPeriod60 and one nanosecond more pin that edge.
TEST(DisplayRules, FrameDeadlines) {
  constexpr int64_t kPeriod60 = 16666666;  // 1e9 / 60, truncated
  struct Case {
    const char* what;
    int64_t deadline, now;
    uint32_t rate;
    int64_t next;
  };
  const Case cases[] = {
      {"no limit: the deadline follows now", 5000, 90000, 0, 90000},
      {"early frame: one period on", 1000000000, 1000000000 + 2000000, 60, 1000000000 + kPeriod60},
      {"one to two periods late: still one period on, no wait", 1000000000, 1000000000 + 3 * kPeriod60 / 2, 60,
       1000000000 + kPeriod60},
      {"exactly two periods late: still one period on", 1000000000, 1000000000 + 2 * kPeriod60, 60,
       1000000000 + kPeriod60},
      {"more than two periods late: restart from now", 1000000000, 1000000000 + 2 * kPeriod60 + 1, 60,
       1000000000 + 2 * kPeriod60 + 1},
      {"a long stall: restart from now", 1000000000, 9000000000, 144, 9000000000},
      {"144 Hz period", 0, 0, 144, 6944444},
  };
  for (const Case& c : cases) EXPECT_EQ(NextFrameDeadline(c.deadline, c.now, c.rate), c.next) << c.what;
}

TEST(DisplayRules, CentredOffsetMayBeNegative) {
  EXPECT_EQ(CentredOffset(0, 1280, 800), 240);
  // The second argument is an extent, not an end coordinate: 100 + (1000 - 801) / 2 = 100 + 99 =
  // 199.
  EXPECT_EQ(CentredOffset(100, 1000, 801), 199);
  EXPECT_EQ(CentredOffset(0, 994, 1055), -30);  // -61 / 2 truncates toward zero
}

TEST(SystemInfoText, OperatingSystemLine) {
  struct Case {
    const char *name, *version, *build;
    unsigned long revision;
    const char* wine;
    const char* text;
  };
  // The build number decides between Windows 10 and 11, because Windows 11 still calls itself
  // "Windows 10" in its product name. Build 19045 keeps the name and build 22000 already changes
  // it. A null wine leaves out the "on Wine" ending.
  const Case cases[] = {
      {"Windows 10 Pro", "23H2", "22631", 3880, nullptr, "Windows 11 Pro 23H2 (build 22631.3880)"},
      {"Windows 10 Home", "22H2", "19045", 4046, nullptr, "Windows 10 Home 22H2 (build 19045.4046)"},
      {"Windows 10 Pro", "", "22000", 0, nullptr, "Windows 11 Pro (build 22000.0)"},
      {"Windows 10 Pro", "", "19043", 0, "8.0", "Windows 10 Pro (build 19043.0) on Wine 8.0"},
      {"Windows 7", "", "", 0, "8.0", "Windows 7 on Wine 8.0"},
      {"", "", "", 0, nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ComposeOsText(c.name, c.version, c.build, c.revision, c.wine), c.text);
}

TEST(SystemInfoText, BrandStringWithoutBlanks) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"       Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz"},
      {"AMD Ryzen 7 5800X 8-Core Processor             ", "AMD Ryzen 7 5800X 8-Core Processor"},
      {"  padded both sides  ", "padded both sides"},
      {"                ", ""},
  };
  for (const Case& c : cases) {
    char bytes[48] = {};
    // The cap keeps a long literal inside the 48-byte array. A shorter one is followed by the
    // zeros of the initializer, which end the text.
    std::memcpy(bytes, c.bytes, std::strlen(c.bytes) < 48 ? std::strlen(c.bytes) : 48);
    EXPECT_EQ(TrimBrandString(bytes), c.text);
  }
  char full[48];
  std::memset(full, 'x', sizeof full);  // no zero byte at all: all 48 count
  EXPECT_EQ(TrimBrandString(full), std::string(48, 'x'));
}

TEST(SystemInfoText, AdaptersListedOncePerName) {
  // Numbers count the lines listed, not the devices: the Intel adapter is the third entry but
  // becomes GPU 2, since the repeated name before it takes no number.
  const std::vector<DisplayDeviceEntry> devices = {
      {"NVIDIA GeForce RTX 3070", false},
      {"NVIDIA GeForce RTX 3070", true},  // same model again: not listed, its primary flag lost
      {"Intel(R) UHD Graphics 630", true},
      {"NVIDIA GeForce RTX 3070", false},
  };
  const std::vector<std::string> expected = {"GPU 1: NVIDIA GeForce RTX 3070", "GPU 2: Intel(R) UHD Graphics 630 (primary)"};
  EXPECT_EQ(AdapterLines(devices), expected);
  EXPECT_TRUE(AdapterLines({}).empty());
}

}  // namespace
