// Sample decoding: PCM widths, Xbox ADPCM against the tests' own encoder and
// hand-decoded blocks, and reads that stay inside the voice's bytes.
#include <cmath>
#include <numbers>

#include "audio/decode.h"
#include "audio/tests/adpcm_encoder.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

class Decode : public AudioTest {};

TEST_F(Decode, PcmSamplesScaleToUnitRange) {
  audio::Voice v;
  v.bits_per_sample = 8;
  v.block_align = 1;
  Memory()[0x1000] = 0x80;
  Memory()[0x1001] = 0x00;
  Memory()[0x1002] = 0xFF;
  EXPECT_EQ(audio::FetchSample(v, 0x1000, 0, 0), 0.0f);
  EXPECT_EQ(audio::FetchSample(v, 0x1000, 1, 0), -1.0f);
  EXPECT_EQ(audio::FetchSample(v, 0x1000, 2, 0), 0.9921875f);
  v.bits_per_sample = 16;
  v.channels = 2;
  v.block_align = 4;
  Put16(0x2000, -32768);
  Put16(0x2002, 16384);
  EXPECT_EQ(audio::FetchSample(v, 0x2000, 0, 0), -1.0f);
  EXPECT_EQ(audio::FetchSample(v, 0x2000, 0, 1), 0.5f);
  EXPECT_EQ(audio::FetchSample(v, 0x2000, 0, 3), 0.5f) << "channel 3 of a stereo voice reads channel 1";
  EXPECT_EQ(audio::FetchSample(v, kMemorySize - 2, 5, 0), 0.0f) << "reads past the memory give silence";
}

TEST_F(Decode, HandDecodedCodesClampAndHoldTheIndex) {
  // One mono block: predictor 0, index 88, codes 7, 7, F, F, 0...
  std::vector<uint8_t> block(36, 0);
  block[2] = 88;
  block[4] = 0x77;
  block[5] = 0xFF;
  int16_t out[65];
  audio::DecodeAdpcmChannel(block.data(), 1, 0, out, 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 32767);  // 0 + 4095 + 32767 + 16383 + 8191, clamped
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], 32767 - 61436);
  EXPECT_EQ(out[4], -32768);
  // Code 0 at index 88 still adds step / 8 = 4095 and lowers the index to 87.
  EXPECT_EQ(out[5], -32768 + 4095);
  EXPECT_EQ(out[6], -32768 + 4095 + 29794 / 8);
}

TEST_F(Decode, AdpcmMatchesAnIndependentEncoder) {
  // Two blocks of a stereo 1 kHz / 500 Hz pair at 48 kHz.
  std::vector<uint8_t> bytes;
  std::vector<std::vector<int16_t>> expected(2);
  for (int b = 0; b < 2; ++b) {
    std::vector<std::vector<int16_t>> in(2, std::vector<int16_t>(65));
    for (int s = 0; s <= 64; ++s) {
      const int t = 64 * b + s;
      in[0][s] = int16_t(12000 * std::sin(2 * std::numbers::pi * 1000 * t / 48000.0));
      in[1][s] = int16_t(-9000 * std::sin(2 * std::numbers::pi * 500 * t / 48000.0));
    }
    std::vector<std::vector<int16_t>> rec;
    const auto block = AdpcmEncoder::Block(in, &rec);
    bytes.insert(bytes.end(), block.begin(), block.end());
    for (int c = 0; c < 2; ++c) expected[c].insert(expected[c].end(), rec[c].begin(), rec[c].begin() + 64);
  }
  ASSERT_EQ(bytes.size(), 144u);
  std::memcpy(Memory().data() + 0x3000, bytes.data(), bytes.size());
  audio::Voice v;
  v.format_tag = audio::kFormatXboxAdpcm;
  v.channels = 2;
  double error = 0;
  for (uint32_t f = 0; f < 128; ++f) {
    for (uint32_t c = 0; c < 2; ++c) {
      ASSERT_EQ(audio::FetchSample(v, 0x3000, f, c), expected[c][f] / 32768.0f) << f << " " << c;
      const double original = c == 0 ? 12000 * std::sin(2 * std::numbers::pi * 1000 * f / 48000.0)
                                     : -9000 * std::sin(2 * std::numbers::pi * 500 * f / 48000.0);
      error += std::fabs(expected[c][f] - original);
    }
  }
  EXPECT_LT(error / 256, 1500) << "the encoder tracks the wave";
  // Frame 64 is the second block's header sample.
  int16_t header;
  std::memcpy(&header, &bytes[72], 2);
  EXPECT_EQ(audio::FetchSample(v, 0x3000, 64, 0), header / 32768.0f);
}

TEST_F(Decode, FrameCountsOfBytes) {
  audio::Voice v;
  v.format_tag = audio::kFormatXboxAdpcm;
  v.channels = 2;
  EXPECT_EQ(audio::FramesOf(v, 72), 64u);
  EXPECT_EQ(audio::FramesOf(v, 71), 0u);
  v.format_tag = audio::kFormatPcm;
  v.block_align = 4;
  EXPECT_EQ(audio::FramesOf(v, 10), 2u);
  // A block align too small for the format counts whole frames of the samples' size.
  v.block_align = 1;
  EXPECT_EQ(audio::FramesOf(v, 10), 2u);
}

}  // namespace
