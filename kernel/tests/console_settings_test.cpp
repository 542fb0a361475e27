// The fixed console configuration behind the settings and video exports.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/console_settings.h"

namespace {

using namespace kernel::console;

// Only index 8 depends on the wide flag, which adds 0x00010000. Indices without a setting, such as
// 9 or 0xFFFE, answer 0.
TEST(ConsoleSettings, SingleValues) {
  struct Case {
    uint32_t index;
    uint32_t narrow, wide;
  } cases[] = {
      {8, 0x00080000, 0x00090000}, {7, 1, 1}, {18, 1, 1}, {259, 0x00400100, 0x00400100},
      {260, 1, 1},                 {9, 0, 0}, {0, 0, 0},  {0xFFFE, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingValue(c.index, false), c.narrow) << c.index;
    EXPECT_EQ(SettingValue(c.index, true), c.wide) << c.index;
  }
}

TEST(ConsoleSettings, TheBlockHoldsFiveFields) {
  for (bool wide : {false, true}) {
    uint8_t block[kSettingsBlockSize] = {};
    // The whole block is compared below, so a value at a wrong offset or a stray nonzero byte
    // fails as well.
    FillSettingsBlock(block, wide);
    uint8_t expected[kSettingsBlockSize] = {};
    const uint32_t video = wide ? 0x00090000 : 0x00080000, one = 1, mask = 0x00400100;
    std::memcpy(expected + 0xE8, &one, 4);
    std::memcpy(expected + 0xEC, &video, 4);
    std::memcpy(expected + 0x58, &mask, 4);
    std::memcpy(expected + 0x2C, &one, 4);
    EXPECT_EQ(std::memcmp(block, expected, sizeof block), 0) << wide;
  }
}

// Query 6 is the one that answers with a value, and wide again adds 0x00010000: 0x00480104 becomes
// 0x00490104. The other queries tried give 0.
TEST(ConsoleSettings, VideoEncoderAnswers) {
  EXPECT_EQ(TvEncoderAnswer(6, false), 0x00480104u);
  EXPECT_EQ(TvEncoderAnswer(6, true), 0x00490104u);
  EXPECT_EQ(TvEncoderAnswer(7, true), 0u);
  EXPECT_EQ(TvEncoderAnswer(0, false), 0u);
}

}  // namespace
