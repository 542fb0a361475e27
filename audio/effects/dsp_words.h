#pragma once
// The DSP's view of the words in an effect's state block: 24-bit fixed-point
// values and word addresses in the low 24 bits of each 32-bit word.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/float4.h"

namespace audio {

// Samples per DSP block.
constexpr uint32_t DspBlockFrames = 32;
// Mix bin b is the block at this address + 32 * b.
constexpr uint32_t MixBinAddress = 0x1400;
constexpr uint32_t MixBinCount = 32;
// The mix bins that the output plays (front left and right, centre, low
// frequency, back left and right).
constexpr uint32_t SpeakerBins = 0x3F;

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

// The mix bin whose block starts at block address `a` (after aliasing);
// MixBinCount when no bin starts there.
inline uint32_t MixBinAt(uint32_t a) {
  if (a < MixBinAddress || (a - MixBinAddress) % DspBlockFrames != 0) return MixBinCount;
  const uint32_t bin = (a - MixBinAddress) / DspBlockFrames;
  return bin < MixBinCount ? bin : MixBinCount;
}

// The DSP saturates; a NaN (from wild parameters) becomes silence. (Written
// without branches so that loops over it vectorise.)
inline float ClampSample(float v) {
  const float high = v > 1.0f ? 1.0f : v;
  const float c = high < -1.0f ? -1.0f : high;
  return v == v ? c : 0.0f;
}

// ClampSample on four samples.
inline Float4 ClampSamples4(Float4 v) {
#ifdef __SSE__
  const Float4 c = __builtin_ia32_maxps(__builtin_ia32_minps(v, Splat4(1)), Splat4(-1));
#else
  Float4 c = v > Splat4(1) ? Splat4(1) : v;
  c = c < Splat4(-1) ? Splat4(-1) : c;
#endif
  return v == v ? c : Splat4(0);
}

// out[k] = ClampSample(in[k]) for k < n (out may be in).
inline void ClampSamples(float* out, const float* in, size_t n) {
  size_t k = 0;
  for (; k + 4 <= n; k += 4) Store4(out + k, ClampSamples4(Load4(in + k)));
  for (; k < n; ++k) out[k] = ClampSample(in[k]);
}

}  // namespace audio
