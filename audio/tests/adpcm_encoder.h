/*
 * Encodes one block of test audio and, on request, reports the samples a decoder should rebuild
 * from it. Each channel is coded on its own, from a header holding frame 0 and a start index, then
 * 64 four-bit codes. The encoder tracks the decoder's predictor instead of the true input, so
 * rounding errors do not build up.
 */
#pragma once
// A small IMA ADPCM encoder of the tests' own, written from the published
// algorithm, to make Xbox ADPCM blocks (64 frames, 36 bytes per channel).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace audiotest {

struct AdpcmEncoder {
  static int Step(int index) {
    static const int kSteps[89] = {
        7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
        31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
        130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
        544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
        2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
        9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    return kSteps[index];
  }

  // Encodes frames 0..64 of each channel (samples[c][0..64]) into one block;
  // `reconstructed` receives what a decoder must produce.
  static std::vector<uint8_t> Block(const std::vector<std::vector<int16_t>>& samples,
                                    std::vector<std::vector<int16_t>>* reconstructed = nullptr) {
    // Every channel must supply at least 65 samples, since frame 64 is read without a check.
    const uint32_t n = uint32_t(samples.size());
    std::vector<uint8_t> block(36 * n, 0);
    if (reconstructed) reconstructed->assign(n, std::vector<int16_t>(65));
    for (uint32_t c = 0; c < n; ++c) {
      int predictor = samples[c][0];
      int index = 20;
      std::memcpy(&block[4 * c], &samples[c][0], 2);
      block[4 * c + 2] = uint8_t(index);
      if (reconstructed) (*reconstructed)[c][0] = samples[c][0];
      for (int s = 1; s <= 64; ++s) {
        const int step = Step(index);
        int diff = samples[c][s] - predictor;
        int code = 0;
        if (diff < 0) {
          code = 8;
          diff = -diff;
        }
        // At index 20 the step is 50: a difference of 60 sets bit 4, leaves 10, and sets no lower
        // bit.
        if (diff >= step) { code |= 4; diff -= step; }
        if (diff >= step / 2) { code |= 2; diff -= step / 2; }
        if (diff >= step / 4) code |= 1;
        // Rebuilds the change from the code alone, as a decoder must: step 50 with code 4 gives 6
        // + 50 = 56.
        int delta = step >> 3;
        if (code & 4) delta += step;
        if (code & 2) delta += step >> 1;
        if (code & 1) delta += step >> 2;
        predictor = std::clamp((code & 8) ? predictor - delta : predictor + delta, -32768, 32767);
        static const int kIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
        index = std::clamp(index + kIndex[code & 7], 0, 88);
        if (reconstructed) (*reconstructed)[c][s] = int16_t(predictor);
        const int k = s - 1;  // code number 0..63
        // Channels alternate in words of eight codes, low nibble first. With two channels, code 9
        // of channel 1 lands in the high nibble of byte 8 + 4 * 3 = 20.
        const uint32_t word = 4 * n + 4 * ((k / 8) * n + c);
        const uint32_t byte = word + (k % 8) / 2;
        block[byte] |= uint8_t((k % 2) ? code << 4 : code);
      }
    }
    return block;
  }
};

}  // namespace audiotest
