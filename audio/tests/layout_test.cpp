// The output's channel layout by mode and device speakers.
#include <gtest/gtest.h>

#include "audio/layout.h"
#include "audio/output_state.h"

namespace {

// Row r of the layout's matrix.
std::vector<float> Row(const audio::ChannelLayout& l, uint32_t r) {
  return {l.matrix.begin() + 6 * r, l.matrix.begin() + 6 * r + 6};
}
const std::vector<float> kSilent(6, 0.0f);

TEST(Layout, ModesAndSpeakers) {
  // 7.1 in automatic mode: 5.1 with the back speakers on rows 4 and 5.
  auto l = audio::ComputeChannelLayout(0, 8, 0x63F);
  EXPECT_TRUE(l.surround);
  EXPECT_STREQ(l.Name(), "5.1");
  EXPECT_EQ(Row(l, 4), (std::vector<float>{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Row(l, 5), (std::vector<float>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Row(l, 6), kSilent);
  // 5.1 with side speakers.
  l = audio::ComputeChannelLayout(0, 6, 0x60F);
  EXPECT_EQ(Row(l, 4), (std::vector<float>{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Row(l, 5), (std::vector<float>{0, 0, 0, 0, 0, 1}));
  // Quadraphonic: stereo on rows 0 and 1.
  l = audio::ComputeChannelLayout(0, 4, 0x33);
  EXPECT_FALSE(l.surround);
  EXPECT_EQ(Row(l, 0), (std::vector<float>{1, 0, 0.707f, 0, 0.707f, 0}));
  EXPECT_EQ(Row(l, 1), (std::vector<float>{0, 1, 0.707f, 0, 0, 0.707f}));
  EXPECT_EQ(Row(l, 2), kSilent);
  // Mono on a 5.1 device.
  l = audio::ComputeChannelLayout(3, 6, 0x3F);
  EXPECT_TRUE(l.mono);
  EXPECT_STREQ(l.Name(), "mono");
  const std::vector<float> mono{0.5f, 0.5f, 0.707f, 0, 0.3535f, 0.3535f};
  EXPECT_EQ(Row(l, 0), mono);
  EXPECT_EQ(Row(l, 1), mono);
  EXPECT_EQ(Row(l, 2), kSilent);
  // Stereo mode on a one-channel device: the mono downmix, named stereo.
  l = audio::ComputeChannelLayout(1, 1, 0x4);
  EXPECT_FALSE(l.mono);
  EXPECT_STREQ(l.Name(), "stereo");
  EXPECT_EQ(Row(l, 0), mono);
  // A stereo device with mask 0; forced 5.1 on it keeps the flag.
  l = audio::ComputeChannelLayout(2, 2, 0);
  EXPECT_TRUE(l.surround);
  EXPECT_EQ(Row(l, 0), (std::vector<float>{1, 0, 0.707f, 0, 0.707f, 0}));
}

TEST(Layout, ModeChangesRaiseTheRelayoutRequest) {
  audio::TakeRelayoutRequest();
  audio::SetOutputMode(0);
  EXPECT_FALSE(audio::TakeRelayoutRequest());
  audio::SetOutputMode(2);
  EXPECT_TRUE(audio::TakeRelayoutRequest());
  EXPECT_FALSE(audio::TakeRelayoutRequest());
  audio::SetOutputMode(0);
}

}  // namespace
