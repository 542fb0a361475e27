// The mixer: a few voices checked sample by sample, gain glides, routing,
// paused and idle streams, and a pass of no frames.
#include <cmath>

#include "audio/gains.h"
#include "audio/mixer.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

// Each test builds voices over 16-bit samples written into guest memory, mixes one or more passes
// and compares the six interleaved output channels with values worked out by hand. Gains and
// cursor live in the voice and carry over from one pass to the next, so the order and length of
// the runs matter to the expected numbers.
class Mixer : public AudioTest {
 protected:
  // A 16-bit buffer voice at `object` over `frames` frames of `channels`,
  // sample value of frame f, channel c = value(f, c).
  template <typename F>
  audio::Voice& Buffer(uint32_t object, uint32_t data, uint16_t channels, uint32_t frames, F value) {
    audio::Voice& v = audio::CreateVoice(object);
    v.channels = channels;
    v.block_align = uint16_t(2 * channels);
    v.headroom_gain = 1;
    v.data = data;
    // The three lengths are in bytes and cover the whole buffer: 64 stereo frames give 64 * 4 =
    // 256. Looping is not switched on here, so a voice stops at its end.
    v.data_bytes = v.play_length = v.loop_length = frames * v.block_align;
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < channels; ++c) Put16(data + f * v.block_align + 2 * c, int16_t(value(f, c)));
    v.playing = true;
    return v;
  }
  static std::vector<float> Run(unsigned frames) {
    // The -7 filler lies outside what these tests expect, so a sample that the mix left unwritten
    // would show up in a comparison.
    std::vector<float> out(6 * frames, -7.0f);
    audio::Mix(out.data(), frames);
    return out;
  }
};

TEST_F(Mixer, SumsVoicesSampleBySample) {
  // The two branches meet as unsigned, so -50 * f wraps; the cast to int16_t in Buffer brings it
  // back, and f = 1 is stored as -50.
  Buffer(0x100, 0x10000, 2, 64, [](uint32_t f, uint32_t c) { return c == 0 ? 100 * f : -50 * int(f); });
  audio::Voice& mono = Buffer(0x200, 0x20000, 1, 64, [](uint32_t f, uint32_t) { return 1000; });
  mono.volume_gain = 0.5f;
  audio::Voice& six = Buffer(0x300, 0x30000, 6, 64, [](uint32_t f, uint32_t c) { return 10 * (c + 1); });
  six.sample_rate = 24000;  // half speed: still constant per channel
  audio::Voice& stopped = Buffer(0x400, 0x40000, 1, 64, [](uint32_t, uint32_t) { return 30000; });
  stopped.playing = false;
  const auto out = Run(32);
  for (unsigned i = 0; i < 32; ++i) {
    const float k = 1 / 32768.0f;
    // Frame 1 on the left is (100 + 500 + 10) / 32768: the stereo ramp, the mono voice's 1000 at
    // half volume and the first of the six channels.
    EXPECT_FLOAT_EQ(out[6 * i + 0], 100.0f * i * k + 500 * k + 10 * k) << i;
    EXPECT_FLOAT_EQ(out[6 * i + 1], -50.0f * i * k + 500 * k + 20 * k) << i;
    for (int c = 2; c < 6; ++c) EXPECT_FLOAT_EQ(out[6 * i + c], 10.0f * (c + 1) * k) << i;
  }
  // 32 output frames at 24000 / 48000 advance the cursor by 16 source frames.
  EXPECT_DOUBLE_EQ(audio::FindVoice(0x300)->cursor, 16.0);
}

TEST_F(Mixer, AVolumeChangeGlidesToTheNewGainAtTheLastFrame) {
  audio::Voice& v = Buffer(0x100, 0x10000, 2, 4800, [](uint32_t, uint32_t c) { return c ? 0 : 16384; });
  // This pass settles the gains at 1. Without it the voice would count as starting, and the new
  // volume would apply at once instead of gliding.
  auto first = Run(10);
  EXPECT_FLOAT_EQ(first[0], 0.5f) << "a starting voice sounds at full gain from its first frame";
  v.volume_gain = 0.25f;
  const auto out = Run(10);
  // The glide takes a tenth of the way per frame: 0.4625 at frame 0, 0.125 at frame 9.
  for (unsigned i = 0; i < 10; ++i) EXPECT_NEAR(out[6 * i], 0.5f + (0.125f - 0.5f) * (i + 1) / 10, 1e-6) << i;
  EXPECT_FLOAT_EQ(out[6 * 9], 0.125f);
}

TEST_F(Mixer, ABufferEndingMidPassLeavesTheRestSilent) {
  Buffer(0x100, 0x10000, 1, 5, [](uint32_t, uint32_t) { return 16384; });
  const auto out = Run(8);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(out[6 * i], i < 5 ? 0.5f : 0.0f) << i;
  EXPECT_FALSE(audio::FindVoice(0x100)->playing);
}

TEST_F(Mixer, NoFramesStillSettlesTheGains) {
  audio::Voice& v = Buffer(0x100, 0x10000, 1, 5, [](uint32_t, uint32_t) { return 1; });
  float out[6] = {9, 9, 9, 9, 9, 9};
  audio::Mix(out, 0);
  EXPECT_EQ(out[0], 9.0f);
  EXPECT_TRUE(v.gains_valid);
  EXPECT_EQ(v.last_gains[0][0], 1.0f);
  EXPECT_EQ(v.cursor, 0.0);
}

TEST_F(Mixer, PausedStreamsKeepTheirPacketsAndIdleStreamsStayAtZero) {
  audio::Voice& s = audio::CreateVoice(0x500);
  s.is_stream = 1;
  s.paused = true;
  audio::StreamPacket p;
  p.buffer = 0x10000;
  p.size = 200;
  s.packets.push_back(p);
  s.cursor = 3;
  Run(10);
  EXPECT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.cursor, 3.0);
  s.paused = false;
  s.packets.clear();
  // Moved off zero again, so that the check below proves the idle pass reset it.
  s.cursor = 3;
  const auto out = Run(10);
  EXPECT_EQ(s.cursor, 0.0);
  for (float x : out) EXPECT_EQ(x, 0.0f);
}

TEST_F(Mixer, RoutedVoicesSoundThroughEachOthersGainsWithoutRecursion) {
  audio::Voice& a = Buffer(0x100, 0x10000, 1, 64, [](uint32_t, uint32_t) { return 8192; });
  audio::Voice& b = Buffer(0x200, 0x20000, 1, 64, [](uint32_t, uint32_t) { return 4096; });
  a.output_buffer = 0x200;
  b.output_buffer = 0x100;
  b.volume_gain = 0.5f;
  const auto out = Run(4);
  // a: own 1 + through b (s = 1 times b's bin 0 gain 0.5) = 1.5; b: 0.5 + 0.5 * 1 = 1.
  EXPECT_FLOAT_EQ(out[0], 0.25f * 1.5f + 0.125f * 1.0f);
  a.output_buffer = 0x300;  // names no voice: ignored
  b.output_buffer = 0x200;  // itself: ignored
  const auto plain = Run(4);
  // Only the last of the four frames is compared, because the gains are still gliding down from
  // the routed values; there they arrive at 1 and 0.5, giving 0.3125.
  EXPECT_FLOAT_EQ(plain[6 * 3], 0.25f + 0.125f * 0.5f);
}

TEST_F(Mixer, AMonoVoiceToTheRightReachesTheLeftEarLate) {
  audio::Voice& v = Buffer(0x100, 0x10000, 1, 200, [](uint32_t f, uint32_t) { return f == 0 ? 16384 : 0; });
  v.is_3d = true;
  v.position = {1, 0, 0};
  v.mix_bin_count = 2;
  v.mix_bins = {6, 7};
  const auto out = Run(64);
  // The click reaches the right ear at once and the left one 30 samples later.
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  for (unsigned i = 1; i < 64; ++i) EXPECT_EQ(out[6 * i + 1], 0.0f) << i;
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(out[6 * i], i == 30 ? 0.5f : 0.0f) << i;
}

}  // namespace

namespace {

// A still 3D mono voice sounds the same in passes of any length, also in
// passes shorter than the mixer's four-frame steps.
TEST_F(Mixer, AStillSpatialVoiceInShortPasses) {
  auto place = [&](uint32_t object) -> audio::Voice& {
    audio::Voice& v = Buffer(object, 0x10000, 1, 64, [](uint32_t f, uint32_t) { return int(f * 37 % 200) * 50 - 5000; });
    v.is_3d = true;
    v.position = {-2, 0, 1};
    return v;
  };
  place(0x100);
  const auto whole = Run(12);
  // The second run needs a fresh voice: the old one's cursor, gains and delay history have already
  // moved on.
  audio::Voices.clear();
  place(0x100);
  std::vector<float> parts;
  // The lengths add up to the same 12 frames; 3, 1 and 2 stay below one four-frame step, and 6
  // leaves a remainder of two after one.
  for (unsigned n : {3u, 1u, 2u, 6u}) {
    const auto part = Run(n);
    parts.insert(parts.end(), part.begin(), part.end());
  }
  ASSERT_EQ(parts.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(parts[i], whole[i], 1e-6f) << i;
}

}  // namespace
