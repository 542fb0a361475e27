// The mixer against a straightforward frame-by-frame mix of the same voices:
// each frame resampled on its own, the interaural taps read one by one, and
// every gain of the matrix glided frame by frame into every bin. The block
// mixer may round differently, nothing more: outputs agree within 2e-6 plus
// 2e-6 of the sample's size. The voice that ends mid-pass steps by a binary
// fraction, so that positions summed frame by frame and positions multiplied
// out agree on which frame is its last.
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/buffer_ops.h"
#include "audio/decode.h"
#include "audio/float4.h"
#include "audio/gains.h"
#include "audio/mixer.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

// One pass of the frame-by-frame mix over copies of the voices; the copies
// carry their state (position, gains, taps) from pass to pass.
std::vector<float> ReferenceMix(std::vector<audio::Voice>& voices, unsigned frames) {
  std::vector<float> bins(size_t(32) * frames, 0.0f);
  for (audio::Voice& v : voices) {
    if (v.paused || !v.playing) continue;
    audio::VoiceGains g;
    audio::MixMatrix m;
    audio::ComputeVoiceGains(g, v);
    audio::ComputeMixMatrix(m, v, g);
    const float d = audio::InterauralDelay(g.azimuth);
    if (!v.gains_valid) {
      std::memcpy(v.last_gains, m, sizeof(m));
      v.last_delay = d;
    }
    v.gains_valid = true;
    const double step = double(v.frequency ? v.frequency : v.sample_rate) / 48000.0;
    const bool delayed = v.channels == 1 && g.spatial;
    // The mono samples the taps read: the history, oldest first, then the pass.
    std::vector<float> line;
    for (uint32_t j = 0; j < 64; ++j) line.push_back(v.history[(v.history_index + j) % 64]);
    unsigned n = 0;
    for (; n < frames; ++n) {
      float s[10] = {};
      if (!audio::ResampleVoice(v, 0xFF, s)) break;
      v.cursor += step;
      line.push_back(s[0]);
      if (delayed) {
        const float dk = v.last_delay + (d - v.last_delay) / float(frames) * float(n + 1);
        const float xl = std::min(dk > 0 ? dk : 0.0f, 62.0f), xr = std::min(dk < 0 ? -dk : 0.0f, 62.0f);
        auto tap = [&](float x) {
          const size_t at = 64 + n - size_t(x);
          return line[at] + (line[at - 1] - line[at]) * (x - float(uint32_t(x)));
        };
        s[8] = tap(xl);
        s[9] = tap(xr);
      }
      for (int r = 0; r < 10; ++r)
        for (int b = 0; b < 32; ++b) {
          const float from = v.last_gains[r][b];
          bins[size_t(b) * frames + n] += (from + (m[r][b] - from) / float(frames) * float(n + 1)) * s[r];
        }
    }
    if (delayed) {
      for (unsigned k = 0; k < n; ++k) v.history[(v.history_index + k) % 64] = line[64 + k];
      v.history_index += n;
    }
    std::memcpy(v.last_gains, m, sizeof(m));
    v.last_delay = d;
  }
  std::vector<float> out(size_t(6) * frames);
  for (unsigned i = 0; i < frames; ++i)
    for (int c = 0; c < 6; ++c) out[6 * i + c] = bins[size_t(c) * frames + i];
  return out;
}

struct VoiceSetup {
  const char* name;
  uint16_t format;
  uint16_t channels;
  uint16_t bits;
  uint32_t rate;
  uint32_t bytes;      // sample bytes from the voice's data address
  uint32_t loop_bytes; // 0: plays once to its end
  bool spatial;
  uint8_t bins;        // 0: the default list; else eight bins, speakers and crosstalk
};

class MixerReference : public AudioTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    if (GetParam() && !audio::CpuHasAvx()) GTEST_SKIP() << "no AVX on this CPU";
    audio::WideLoops = GetParam();
  }
  void TearDown() override {
    audio::WideLoops = audio::CpuHasAvx();
    AudioTest::TearDown();
  }
};

TEST_P(MixerReference, BlocksAgreeWithTheFrameByFrameMix) {
  const VoiceSetup setups[] = {
      {"PCM mono 48 kHz, 3D on eight bins", audio::kFormatPcm, 1, 16, 48000, 2 * 20000, 0, true, 8},
      {"PCM mono 44.1 kHz, 3D, a short loop", audio::kFormatPcm, 1, 16, 44100, 2 * 300, 2 * 150, true, 0},
      {"ADPCM mono 22.05 kHz, 3D, looping", audio::kFormatXboxAdpcm, 1, 4, 22050, 36 * 20, 36 * 20, true, 8},
      {"ADPCM mono 48 kHz, 3D", audio::kFormatXboxAdpcm, 1, 4, 48000, 36 * 40, 0, true, 8},
      {"ADPCM stereo 36 kHz, ending mid-pass", audio::kFormatXboxAdpcm, 2, 4, 36000, 72 * 9, 0, false, 0},
      {"PCM stereo 44.1 kHz", audio::kFormatPcm, 2, 16, 44100, 4 * 5000, 0, false, 0},
      {"PCM six channels 24 kHz, looping", audio::kFormatPcm, 6, 16, 24000, 12 * 700, 12 * 700, false, 0},
      {"PCM 8-bit mono 11.025 kHz, 3D", audio::kFormatPcm, 1, 8, 11025, 3000, 0, true, 0},
  };
  uint32_t seed = 7;
  for (size_t i = kHeap; i < kMemorySize; ++i) Memory()[i] = uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
  uint32_t data = kHeap;
  uint32_t object = 0x100;
  std::vector<uint32_t> data_of;
  for (const VoiceSetup& s : setups) {
    data_of.push_back(data);
    audio::Voice& v = audio::CreateVoice(object += 0x10);
    v.format_tag = s.format;
    v.channels = s.channels;
    v.bits_per_sample = s.bits;
    v.block_align = uint16_t(s.format == audio::kFormatXboxAdpcm ? 36 * s.channels : s.channels * s.bits / 8);
    v.sample_rate = s.rate;
    v.data = data;
    v.data_bytes = v.play_length = s.bytes;
    v.looping = s.loop_bytes != 0;
    v.loop_length = s.loop_bytes;
    v.playing = true;
    v.is_3d = s.spatial;
    v.position = {-3.0f + float(object % 7), 0.5f, 2.0f - float(object % 5)};
    if (s.bins) {
      v.mix_bin_count = 8;
      v.mix_bins = {0, 1, 2, 3, 6, 7, 8, 9};
      v.mix_bin_volumes[2] = -600;
    }
    data += (s.bytes + 0xFFF) & ~0xFFFu;
  }
  ASSERT_LT(data, kMemorySize);
  std::vector<audio::Voice> copies;
  for (auto& [address, v] : audio::Voices) copies.push_back(v);

  // Passes of several lengths; between them the 3D voices move, one voice
  // changes its volume, and one changes its rate. Two ADPCM voices leave the
  // block they stopped in: one seeks back, one is given other data.
  const unsigned passes[] = {480, 480, 333, 480, 7, 480, 480};
  for (size_t p = 0; p < std::size(passes); ++p) {
    const unsigned frames = passes[p];
    SCOPED_TRACE(p);
    const auto expected = ReferenceMix(copies, frames);
    std::vector<float> out(6 * frames);
    audio::Mix(out.data(), frames);
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], expected[i], 2e-6f + 2e-6f * std::fabs(expected[i])) << "frame " << i / 6 << " channel " << i % 6;
    size_t k = 0;
    for (auto& [address, v] : audio::Voices) {
      SCOPED_TRACE(setups[k].name);
      EXPECT_NEAR(v.cursor, copies[k].cursor, 1e-9);
      EXPECT_EQ(v.playing, copies[k].playing);
      for (audio::Voice* w : {&v, &copies[k]}) {
        if (w->is_3d) w->position[0] += 0.7f * float(p % 3) - 0.5f;
        if (k == 5) w->volume_gain = p % 2 ? 1.0f : 0.3f;
        if (k == 2) w->frequency = p % 2 ? 0 : 30000;
        if (k == 3 && p == 2) audio::SetCurrentPosition(*w, 36 * 5);
        if (k == 2 && p == 3) {
          EXPECT_EQ(audio::SetBufferData(*w, data_of[3], 36 * 20), audio::kOk);
        }
      }
      ++k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LoopWidths, MixerReference, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Wide" : "Narrow"; });

}  // namespace
