#include "audio/effects/effect_processing.h"

#include <algorithm>
#include <cstring>

#include "audio/effects/dsp_words.h"
#include "audio/float4.h"

namespace audio {
namespace {

class Block {
 public:
  Block(DspBuffers& buffers, const uint8_t* state) : buffers_(buffers), state_(state) {}
  // The block named by the address word at this offset of the state block.
  float* At(uint32_t offset) const { return buffers_[DspAddress(StateWord(state_, offset))].data(); }
  uint32_t Word(uint32_t offset) const { return StateWord(state_, offset); }
  float Q(uint32_t offset) const { return DspFraction(StateWord(state_, offset)); }
  bool Adds() const { return (Word(0x10) & 2) != 0; }

 private:
  DspBuffers& buffers_;
  const uint8_t* state_;
};

void RunGain(const Block& s, uint32_t n) {
  const float* in = s.At(0x14);
  const uint32_t count = std::min<uint32_t>(s.Word(0x38) & 0xFFFFFF, 8);
  const bool adds = s.Adds();
  for (uint32_t i = 0; i < count; ++i) {
    float* out = s.At(0x18 + 4 * i);
    const float g = s.Q(0x3C + 4 * i);
    for (uint32_t k = 0; k < n; ++k) {
      const float v = in[k] * g;
      out[k] = ClampSample(adds ? out[k] + v : v);
    }
  }
}

void RunMixer(const Block& s, uint32_t n) {
  const float* in1 = s.At(0x14);
  const float* in2 = s.At(0x18);
  float* out = s.At(0x1C);
  const float g1 = s.Q(0x20), g2 = s.Q(0x24);
  if (s.Adds()) {
    for (uint32_t k = 0; k < n; ++k) out[k] = ClampSample(in1[k] * g1 + out[k] + in2[k] * g2);
  } else {
    for (uint32_t k = 0; k < n; ++k) out[k] = ClampSample(in2[k] * g2);
  }
}

void RunFilter(const Block& s, EffectRecord& record, uint32_t n) {
  const float* in = s.At(0x14);
  float* out = s.At(0x18);
  const float b0 = s.Q(0x1C), b1 = s.Q(0x20), b2 = s.Q(0x24), a1 = s.Q(0x28), a2 = s.Q(0x2C);
  const bool adds = s.Adds();
  auto& [x1, x2, y1, y2] = record.filter;
  for (uint32_t k = 0; k < n; ++k) {
    const float x = in[k];
    const float v = b0 * x + b1 * x1 + b2 * x2 + a1 * y1 + a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    // The feedback keeps the doubled value, the output the plain one.
    y1 = ClampSample(2 * v);
    out[k] = ClampSample(adds ? out[k] + v : v);
  }
}

void RunCrosstalkLane(const Block& s, CrosstalkLane& lane, uint32_t in_at, uint32_t out_at, uint32_t n) {
  const float* in1 = s.At(in_at);
  const float* in2 = s.At(in_at + 4);
  float* out1 = s.At(out_at);
  float* out2 = s.At(out_at + 4);
  const bool processed = s.Adds();
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t j = lane.index;
    lane.filter1 = 0.924f * lane.filter1 - 0.0585f * lane.ring1[j];
    lane.filter2 = 0.924f * lane.filter2 - 0.0585f * lane.ring2[j];
    const float a = in1[k], b = in2[k];
    const float y1 = ClampSample(a + lane.filter2), y2 = ClampSample(b + lane.filter1);
    lane.ring1[j] = y1;
    lane.ring2[j] = y2;
    out1[k] = ClampSample(out1[k] + (processed ? y1 : a));
    out2[k] = ClampSample(out2[k] + (processed ? y2 : b));
    lane.index = j == 10 ? 0 : j + 1;
  }
}

void RunReverbEffect(const Block& s, EffectRecord& record, uint32_t n) {
  if (!record.has_reverb) return;
  const float* in = s.At(0x14);
  float* const out[4] = {s.At(0x1C), s.At(0x20), s.At(0x24), s.At(0x28)};
  RunReverb(record.reverb, in, out, n);
}

// out[k] = ClampSample(in[k]) for k < n, four samples at a time.
void ClampSamples(float* __restrict out, const float* __restrict in, uint32_t n) {
  uint32_t k = 0;
  const Float4 one = Splat4(1), minus_one = Splat4(-1), zero = Splat4(0);
  for (; k + 4 <= n; k += 4) {
    const Float4 v = Load4(in + k);
    Float4 c = v > one ? one : v;
    c = v < minus_one ? minus_one : c;
    Store4(out + k, v == v ? c : zero);  // NaN is silence
  }
  for (; k < n; ++k) out[k] = ClampSample(in[k]);
}

// Bin b of frame i is bins[i * 32 + b] (frame-major) or bins[b * frames + i]
// (bin-major).
template <bool BinMajor>
void RunEffects(Effects& effects, const kernel::GuestAccess& guest, float* bins, uint32_t frames) {
  DspBuffers& buffers = effects.buffers;
  float* mix[MixBinCount];
  for (uint32_t b = 0; b < MixBinCount; ++b) mix[b] = buffers[MixBinAddress + DspBlockFrames * b].data();
  const size_t frame_stride = BinMajor ? 1 : MixBinCount, bin_stride = BinMajor ? frames : 1;
  for (uint32_t first = 0; first < frames; first += DspBlockFrames) {
    const uint32_t n = std::min(DspBlockFrames, frames - first);
    float* pass = bins + size_t(first) * frame_stride;
    for (uint32_t b = 0; b < MixBinCount; ++b) {
      if constexpr (BinMajor)
        ClampSamples(mix[b], pass + b * bin_stride, n);
      else
        for (uint32_t k = 0; k < n; ++k) mix[b][k] = ClampSample(pass[k * frame_stride + b * bin_stride]);
    }
    for (EffectRecord& record : effects.records) {
      const uint32_t bytes = EffectStateBytes(record.kind);
      // The game may have freed the state block since the download.
      const uint8_t* state = bytes ? guest.Span(record.state, bytes) : nullptr;
      if (!state) continue;
      const Block s(buffers, state);
      switch (record.kind) {
        case EffectGain: RunGain(s, n); break;
        case EffectMixer: RunMixer(s, n); break;
        case EffectFilter: RunFilter(s, record, n); break;
        case EffectReverb: RunReverbEffect(s, record, n); break;
        case EffectCrosstalk:
          RunCrosstalkLane(s, record.crosstalk[0], 0x14, 0x24, n);
          RunCrosstalkLane(s, record.crosstalk[1], 0x1C, 0x2C, n);
          break;
        default: break;
      }
    }
    for (uint32_t b = 0; b < MixBinCount; ++b) {
      if constexpr (BinMajor)
        std::memcpy(pass + b * bin_stride, mix[b], n * sizeof(float));
      else
        for (uint32_t k = 0; k < n; ++k) pass[k * frame_stride + b * bin_stride] = mix[b][k];
    }
  }
}

}  // namespace

void ProcessReverb(Effects& effects, const kernel::GuestAccess& guest, float* bins, uint32_t frames) {
  RunEffects<false>(effects, guest, bins, frames);
}

void ProcessReverbRows(Effects& effects, const kernel::GuestAccess& guest, float* rows, uint32_t frames) {
  RunEffects<true>(effects, guest, rows, frames);
}

}  // namespace audio
