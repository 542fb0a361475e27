#pragma once
// The DSP's view of the words in an effect's state block: 24-bit fixed-point
// values and word addresses in the low 24 bits of each 32-bit word.
#include <cstdint>
#include <cstring>

namespace audio {

// Samples per DSP block.
constexpr uint32_t DspBlockFrames = 32;
// Mix bin b is the block at this address + 32 * b.
constexpr uint32_t MixBinAddress = 0x1400;
constexpr uint32_t MixBinCount = 32;

inline uint32_t StateWord(const uint8_t* state, uint32_t offset) {
  uint32_t w;
  std::memcpy(&w, state + offset, 4);
  return w;
}

// The low 24 bits as a signed fraction in -1 .. 1 - 2^-23.
inline float DspFraction(uint32_t w) { return float(double(int32_t(w << 8)) * 0x1p-31); }

// A delay in samples.
inline uint32_t DspDelay(uint32_t w) { return (w >> 2) & 0x3FFFFF; }

// An unsigned gain with 16 fraction bits.
inline float DspGain(uint32_t w) { return float(double(w & 0xFFFFFF) * 0x1p-16); }

// A block address; 0xC00 .. 0x13FF name the same blocks as 0x800 higher.
inline uint32_t DspAddress(uint32_t w) {
  const uint32_t a = w & 0xFFFFFF;
  return a >= 0xC00 && a <= 0x13FF ? a + 0x800 : a;
}

// The DSP saturates; a NaN (from wild parameters) becomes silence.
inline float ClampSample(float v) {
  if (v > 1.0f) return 1.0f;
  if (v >= -1.0f) return v;
  return v < -1.0f ? -1.0f : 0.0f;
}

}  // namespace audio
