// Resampling to 48 kHz: positions, buffer ends and loops, stream packets,
// and the frequency response at a few source rates.
#include <cmath>
#include <numbers>

#include "audio/decode.h"
#include "audio/mixer.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

class Resample : public AudioTest {
 protected:
  // A mono 16-bit buffer voice over frames 0..n-1 with sample value 100 * f.
  audio::Voice& RampBuffer(uint32_t n) {
    audio::Voice& v = audio::CreateVoice(0x100);
    v.data = 0x4000;
    v.data_bytes = v.play_length = v.loop_length = 2 * n;
    for (uint32_t f = 0; f < n; ++f) Put16(0x4000 + 2 * f, int16_t(100 * f));
    v.playing = true;
    return v;
  }
  static float Sample(uint32_t f) { return 100.0f * f / 32768.0f; }
};

TEST_F(Resample, HalfStepAlternatesFramesAndMidpointsThenHoldsTheLastFrame) {
  audio::Voice& v = RampBuffer(4);
  float out[10];
  const float expected[] = {Sample(0), (Sample(0) + Sample(1)) / 2, Sample(1), (Sample(1) + Sample(2)) / 2,
                            Sample(2), (Sample(2) + Sample(3)) / 2, Sample(3), Sample(3)};
  for (float e : expected) {
    ASSERT_TRUE(audio::ResampleVoice(v, 1, out));
    EXPECT_FLOAT_EQ(out[0], e);
    v.cursor += 0.5;
  }
  EXPECT_FALSE(audio::ResampleVoice(v, 1, out));
  EXPECT_FALSE(v.playing);
  EXPECT_EQ(v.cursor, 0.0);
}

TEST_F(Resample, LoopingBufferContinuesAfterTheLoopStart) {
  audio::Voice& v = RampBuffer(100);
  v.looping = true;
  v.loop_start = 20;   // frame 10
  v.loop_length = 80;  // to frame 50
  v.cursor = 50 + 10.25;
  float out[10];
  ASSERT_TRUE(audio::ResampleVoice(v, 1, out));
  EXPECT_DOUBLE_EQ(v.cursor, 20.25);
  EXPECT_FLOAT_EQ(out[0], Sample(20) + (Sample(21) - Sample(20)) * 0.25f);
  // The last frame of the loop interpolates towards the loop start.
  v.cursor = 49.5;
  ASSERT_TRUE(audio::ResampleVoice(v, 1, out));
  EXPECT_FLOAT_EQ(out[0], (Sample(49) + Sample(10)) / 2);
}

TEST_F(Resample, AnEmptyLoopEndsTheBufferAndMissingDataIsSilentButPlaying) {
  audio::Voice& v = RampBuffer(10);
  v.looping = true;
  v.loop_length = 0;
  float out[10];
  EXPECT_FALSE(audio::ResampleVoice(v, 1, out));
  EXPECT_FALSE(v.playing);
  audio::Voice& w = RampBuffer(10);
  w.data = 0;
  EXPECT_FALSE(audio::ResampleVoice(w, 1, out));
  EXPECT_TRUE(w.playing);
}

TEST_F(Resample, StreamPacketsCompleteInOrderAndInterpolateAcrossTheBoundary) {
  audio::Voice& v = audio::CreateVoice(0x200);
  v.is_stream = 1;
  // Two packets of 2 frames each; a packet of 1 byte plays 0 frames.
  for (uint32_t f = 0; f < 4; ++f) Put16(0x5000 + 2 * f, int16_t(1000 * (f + 1)));
  auto packet = [](uint32_t buffer, uint32_t size, uint32_t event) {
    audio::StreamPacket p;
    p.buffer = buffer;
    p.size = size;
    p.status_address = 0x6000 + buffer % 0x100;
    p.context = event;
    return p;
  };
  v.packets = {packet(0x5000, 4, 11), packet(0x5040, 1, 12), packet(0x5004, 4, 13)};
  v.stream_active = true;
  float out[10];
  v.cursor = 1.5;
  ASSERT_TRUE(audio::ResampleVoice(v, 1, out));
  // Frame 1 of the head, then frame 0 of the next packet (the 1-byte packet counts 0 frames
  // but is still second in the queue: the pair reads its first frame).
  EXPECT_EQ(v.packets.size(), 3u);
  v.cursor = 2.5;
  ASSERT_TRUE(audio::ResampleVoice(v, 1, out));
  EXPECT_EQ(v.packets.size(), 1u) << "the first packet and the empty one completed";
  EXPECT_DOUBLE_EQ(v.cursor, 0.5);
  EXPECT_FLOAT_EQ(out[0], (3000 + 4000) / 2 / 32768.0f);
  EXPECT_EQ(SignalledEvents(), (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(Get32(0x6000), 0u);
  v.stream_ending = true;
  v.cursor = 2;
  EXPECT_FALSE(audio::ResampleVoice(v, 1, out));
  EXPECT_TRUE(v.packets.empty());
  EXPECT_FALSE(v.stream_active) << "a drained discontinuity makes the stream idle";
  EXPECT_EQ(v.cursor, 0.0);
}

// A sine at each source rate through the mixer: the output's level against
// the input's, and how much of it is the tone itself (a Goertzel filter);
// linear interpolation loses level and leaves images near the source rate.
TEST_F(Resample, FrequencyResponseAtSeveralRates) {
  struct Case {
    uint32_t rate;
    double hz;
    double min_level;
    double min_purity;
  };
  const Case cases[] = {{48000, 1000, 0.999, 0.999}, {44100, 1000, 0.99, 0.99}, {22050, 1000, 0.98, 0.99},
                        {32000, 4000, 0.90, 0.98},   {24000, 8000, 0.60, 0.94}};
  for (const Case& c : cases) {
    SetUp();
    const uint32_t n = c.rate;  // one second of source
    audio::Voice& v = audio::CreateVoice(0x100);
    v.sample_rate = c.rate;
    v.headroom_gain = 1.0f;
    v.data = 0x10000;
    v.data_bytes = v.play_length = v.loop_length = 2 * n;
    for (uint32_t f = 0; f < n; ++f) Put16(0x10000 + 2 * f, int16_t(16000 * std::sin(2 * std::numbers::pi * c.hz * f / c.rate)));
    v.playing = true;
    const unsigned frames = 4800;
    std::vector<float> out(6 * frames);
    audio::Mix(out.data(), frames);
    double sum = 0, re = 0, im = 0;
    for (unsigned i = 0; i < frames; ++i) {
      const double s = out[6 * i];
      sum += s * s;
      re += s * std::cos(2 * std::numbers::pi * c.hz * i / 48000.0);
      im += s * std::sin(2 * std::numbers::pi * c.hz * i / 48000.0);
    }
    const double rms = std::sqrt(sum / frames);
    const double reference = 16000 / 32768.0 / std::sqrt(2.0);
    const double tone = std::sqrt(re * re + im * im) * 2 / frames / std::sqrt(2.0);
    EXPECT_GT(rms / reference, c.min_level) << c.rate << " Hz source, " << c.hz << " Hz tone";
    EXPECT_LT(rms / reference, 1.001);
    EXPECT_GT(tone / rms, c.min_purity) << "the output is the tone itself at " << c.rate;
  }
}

}  // namespace

namespace {

// The mixer's stretches (ResampleRun, ResampleVoice between them) give the
// samples the frame-by-frame step gives, up to the rounding of positions
// taken as start + i * step: across loop wraps, ADPCM block boundaries,
// several channels and the end of a buffer.
TEST_F(Resample, StretchesMatchTheFrameByFrameStep) {
  struct Case {
    const char* name;
    uint16_t tag, channels;
    uint32_t rate, bytes, mask;
    bool looping;
  };
  const Case cases[] = {
      {"PCM mono 44.1 kHz looping", audio::kFormatPcm, 1, 44100, 2 * 700, 1, true},
      {"PCM stereo 22.05 kHz, both channels, to its end", audio::kFormatPcm, 2, 22050, 4 * 300, 3, false},
      {"PCM six channels 48 kHz, channels 0 and 4", audio::kFormatPcm, 6, 48000, 12 * 500, 0x11, true},
      {"ADPCM mono 32 kHz looping", audio::kFormatXboxAdpcm, 1, 32000, 36 * 9, 1, true},
      {"ADPCM stereo 24 kHz, to its end", audio::kFormatXboxAdpcm, 2, 24000, 72 * 5, 3, false},
  };
  for (const Case& c : cases) {
    audio::Voices.clear();
    for (uint32_t i = 0; i < c.bytes; ++i) Memory()[0x4000 + i] = uint8_t(i * 2654435761u >> 11);
    audio::Voice* voices[2];
    for (uint32_t k = 0; k < 2; ++k) {
      audio::Voice& v = audio::CreateVoice(0x100 + 0x100 * k);
      v.format_tag = c.tag;
      v.channels = c.channels;
      v.bits_per_sample = c.tag == audio::kFormatPcm ? 16 : 4;
      v.block_align = uint16_t(c.tag == audio::kFormatPcm ? 2 * c.channels : 36 * c.channels);
      v.sample_rate = c.rate;
      v.data = 0x4000;
      v.data_bytes = v.play_length = v.loop_length = c.bytes;
      v.playing = true;
      v.looping = c.looping;
      v.cursor = 3.25;
      voices[k] = &v;
    }
    const double step = double(c.rate) / 48000.0;
    const audio::BufferRegion region = audio::RegionOf(*voices[0]);
    constexpr uint32_t kFrames = 2000;
    std::vector<float> rows(8 * kFrames, 0.0f), single(8 * kFrames, 0.0f);
    uint32_t produced = 0, stretched = 0;
    while (produced < kFrames) {
      float* at[8];
      for (uint32_t r = 0; r < 8; ++r) at[r] = rows.data() + r * kFrames + produced;
      uint32_t n = audio::ResampleRun(*voices[0], c.mask, at, kFrames - produced, step, region);
      stretched += n;
      if (n == 0) {
        float v[10] = {};
        if (!audio::ResampleVoice(*voices[0], c.mask, v, region)) break;
        for (uint32_t r = 0; r < 8; ++r) at[r][0] = v[r];
        voices[0]->cursor += step;
        n = 1;
      }
      produced += n;
    }
    uint32_t expected = 0;
    for (; expected < kFrames; ++expected) {
      float v[10] = {};
      if (!audio::ResampleVoice(*voices[1], c.mask, v, region)) break;
      for (uint32_t r = 0; r < 8; ++r) single[r * kFrames + expected] = v[r];
      voices[1]->cursor += step;
    }
    EXPECT_EQ(produced, expected) << c.name;
    EXPECT_GT(stretched, expected / 2) << c.name << ": most frames come in stretches";
    EXPECT_EQ(voices[0]->playing, voices[1]->playing) << c.name;
    EXPECT_NEAR(voices[0]->cursor, voices[1]->cursor, 1e-9) << c.name;
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t i = 0; i < expected; ++i)
        ASSERT_NEAR(rows[r * kFrames + i], single[r * kFrames + i], 1e-5f) << c.name << " row " << r << " frame " << i;
  }
}

}  // namespace
