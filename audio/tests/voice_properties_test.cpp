// Mix bins, voice properties, 3D voice data, roll-off curves and the
// creation records as they are read from guest memory.
#include "audio/gains.h"
#include "audio/tests/fixture.h"
#include "audio/voice_properties.h"

namespace {

using namespace audiotest;

class VoiceProperties : public AudioTest {
 protected:
  // A mix-bin block at `at` with its pairs right behind it.
  static void PutMixBins(uint32_t at, std::vector<std::pair<uint32_t, int32_t>> pairs, uint32_t count) {
    // The block is two words, the pair count and the guest address of the pairs. Each pair is a
    // bin word and then a signed volume word, so the pairs start 8 bytes in and lie 8 bytes apart.
    Put32(at, count);
    Put32(at + 4, at + 8);
    for (size_t i = 0; i < pairs.size(); ++i) {
      Put32(at + 8 + 8 * uint32_t(i), pairs[i].first);
      Put32(at + 12 + 8 * uint32_t(i), uint32_t(pairs[i].second));
    }
  }
};

TEST_F(VoiceProperties, MixBinsAndTheQuery) {
  audio::Voice v;
  PutMixBins(0x2100, {{0, -600}, {1, -600}, {36, 0}}, 3);
  ASSERT_TRUE(audio::LoadMixBins(v, 0x2100));
  EXPECT_EQ(v.mix_bin_count, 3);
  // Bin numbers are cut to five bits, so 36 is stored as 36 & 0x1F = 4, and the query reports 4
  // too.
  EXPECT_EQ(v.mix_bins[2], 4);
  EXPECT_EQ(v.mix_bin_volumes[1], -600);
  ASSERT_TRUE(audio::WriteVoiceProperties(v, 0x2400));
  const uint32_t expected[] = {3, 0, uint32_t(-600), 1, uint32_t(-600), 4, 0};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(Get32(0x2400 + 4 * i), expected[i]) << i;
  // Slots behind the count still get a fixed filler: a bin word of all ones and -10000 mB, which
  // MillibelGain turns into silence.
  for (uint32_t i = 3; i < 8; ++i) {
    EXPECT_EQ(Get32(0x2404 + 8 * i), 0xFFFFFFFFu);
    EXPECT_EQ(Get32(0x2408 + 8 * i), uint32_t(-10000));
  }
  // Twelve pairs store eight; bin 37 is 5.
  std::vector<std::pair<uint32_t, int32_t>> twelve;
  for (uint32_t i = 0; i < 12; ++i) twelve.emplace_back(i == 7 ? 37 : i, -int32_t(i));
  PutMixBins(0x2100, twelve, 12);
  ASSERT_TRUE(audio::LoadMixBins(v, 0x2100));
  EXPECT_EQ(v.mix_bin_count, 8);
  EXPECT_EQ(v.mix_bins[7], 5);
  // Pair 5 stores -5 for bin 5, then pair 7, whose bin 37 also lands on 5, replaces it with -7:
  // volumes are kept by bin, and the last pair for a bin wins.
  EXPECT_EQ(v.mix_bin_volumes[5], -7);
  // Volumes of up to 32 pairs; bins and count stay.
  std::vector<std::pair<uint32_t, int32_t>> forty;
  for (uint32_t i = 0; i < 40; ++i) forty.emplace_back(i, -1000);
  PutMixBins(0x1000, forty, 40);
  ASSERT_TRUE(audio::SetMixBinVolumes(v, 0x1000));
  EXPECT_EQ(v.mix_bin_volumes[31], -1000);
  EXPECT_EQ(v.mix_bin_count, 8);
  // Default lists by channel count.
  for (auto [channels, count] : {std::pair{1, 2}, {2, 2}, {3, 4}, {6, 6}, {8, 6}}) {
    audio::Voice d;
    d.channels = uint16_t(channels);
    ASSERT_TRUE(audio::WriteVoiceProperties(d, 0x2400));
    EXPECT_EQ(Get32(0x2400), uint32_t(count)) << channels;
    // With no list set, the query derives one from the channel count, with bins numbered from 0.
    // Three channels give four bins, so the last pair names bin 3.
    EXPECT_EQ(Get32(0x2404 + 8 * uint32_t(count - 1)), uint32_t(count - 1));
  }
  // Unreadable blocks change nothing.
  EXPECT_FALSE(audio::LoadMixBins(v, kMemorySize - 4));
  // The refused load leaves the old list whole because both readability checks come before the
  // count is reset.
  EXPECT_EQ(v.mix_bin_count, 8);
  EXPECT_FALSE(audio::WriteVoiceProperties(v, 0));
  // Address 0 is a valid request here, unlike for the query above: it selects the default list,
  // which is stored as a count of 0.
  EXPECT_TRUE(audio::LoadMixBins(v, 0));
  EXPECT_EQ(v.mix_bin_count, 0);
}

TEST_F(VoiceProperties, VoiceDataGroupsAndTheirReport) {
  audio::Voice v;
  // Each block word holds 100 plus its index, so a stored value tells which word it came from.
  for (uint32_t i = 0; i < 14; ++i) Put32(0x2200 + 4 * i, 100 + i);
  // 0x100 lies above the eight group bits, so the call succeeds but stores neither flags nor data.
  Put32(0x2200, 0x100);
  ASSERT_TRUE(audio::Apply3DVoiceData(v, 0x2200));
  EXPECT_EQ(v.voice_data_flags, 0u);
  // Bit 0 copies block word 1 into voice_data[0], and bit 4 copies block words 7 and 8 into
  // voice_data[6] and [7]. voice_data[1] belongs to bit 1 and keeps its 0.
  Put32(0x2200, 0x11);
  ASSERT_TRUE(audio::Apply3DVoiceData(v, 0x2200));
  EXPECT_EQ(v.voice_data_flags, 0x11u);
  EXPECT_EQ(v.voice_data[0], 101u);
  EXPECT_EQ(v.voice_data[1], 0u);
  EXPECT_EQ(v.voice_data[6], 107u);
  EXPECT_EQ(v.voice_data[7], 108u);
  ASSERT_TRUE(audio::WriteVoiceProperties(v, 0x2400));
  EXPECT_EQ(Get32(0x2400 + 72), 0u) << "zeros while the voice data is not used";
  v.use_voice_data = true;
  ASSERT_TRUE(audio::WriteVoiceProperties(v, 0x2400));
  EXPECT_EQ(Get32(0x2400 + 72), 101u);
  EXPECT_EQ(Get32(0x2400 + 84), 107u);
  EXPECT_EQ(Get32(0x2400 + 88), 108u);
}

TEST_F(VoiceProperties, RolloffCurveSourceAndListenerBlocks) {
  audio::Voice v;
  for (uint32_t i = 0; i < 100; ++i) PutFloat(0x1000 + 4 * i, float(i));
  ASSERT_TRUE(audio::SetRolloffCurve(v, 0x1000, 100));
  EXPECT_EQ(v.rolloff_curve.size(), 64u);
  // Address 0 removes the curve whatever the count says; no point is read.
  ASSERT_TRUE(audio::SetRolloffCurve(v, 0, 5));
  EXPECT_TRUE(v.rolloff_curve.empty());
  Put32(0x2300, uint32_t(-500));
  Put32(0x2308, uint32_t(-700));
  PutFloat(0x2310, 2.5f);
  ASSERT_TRUE(audio::SetI3DL2Source(v, 0x2300));
  EXPECT_EQ(v.i3dl2_direct, -500);
  EXPECT_EQ(v.i3dl2_room, -700);
  EXPECT_EQ(v.i3dl2_room_rolloff, 2.5f);
  PutFloat(0x2504, 1);
  PutFloat(0x2508, 2);
  PutFloat(0x250C, 3);
  PutFloat(0x2534, 4);
  PutFloat(0x2538, 40);
  Put32(0x253C, 1);
  ASSERT_TRUE(audio::SetAllParameters(v, 0x2500));
  EXPECT_EQ(v.position, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(v.min_distance, 4.0f);
  EXPECT_EQ(v.max_distance, 40.0f);
  EXPECT_EQ(v.mode_3d, 1u);
  PutFloat(0x2604, 5);
  PutFloat(0x261C + 8, -1);  // front z at +36
  PutFloat(0x262C, 1);       // top y at +44
  ASSERT_TRUE(audio::SetListenerParameters(0x2600));
  EXPECT_EQ(audio::ListenerPosition[0], 5.0f);
  EXPECT_EQ(audio::ListenerFront, (std::array<float, 3>{0, 0, -1}));
  EXPECT_EQ(audio::ListenerTop, (std::array<float, 3>{0, 1, 0}));
  // The listener values are globals that outlive this test, so position and front are set again
  // before the next test can see them.
  audio::ListenerPosition = {0, 0, 0};
  audio::ListenerFront = {0, 0, 1};
  EXPECT_FALSE(audio::SetListenerParameters(0));
  // I3DL2 listener: the four levels are whole millibels, the rest floats.
  for (uint32_t i = 0; i < 12; ++i) PutFloat(0x2700 + 4 * i, 0.5f * float(i));
  // These offsets are indices 0, 1, 5 and 7. Offset 20, for one, holds the integer -2000, which
  // must arrive as the float -2000 and not as reinterpreted bits.
  for (uint32_t at : {0u, 4u, 20u, 28u}) Put32(0x2700 + at, uint32_t(-100 * int32_t(at)));
  ASSERT_TRUE(audio::SetI3DL2Listener(0x2700));
  EXPECT_EQ(audio::ListenerI3DL2[0], 0.0f);
  EXPECT_EQ(audio::ListenerI3DL2[1], -400.0f);
  EXPECT_EQ(audio::ListenerI3DL2[5], -2000.0f);
  EXPECT_EQ(audio::ListenerI3DL2[7], -2800.0f);
  EXPECT_EQ(audio::ListenerI3DL2[2], 1.0f);
  EXPECT_EQ(audio::ListenerI3DL2[11], 5.5f);
  EXPECT_FALSE(audio::SetI3DL2Listener(0)) << "a null block is refused, not read";
}

}  // namespace
