#include "audio/effects/effect_processing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "audio/effects/dsp_words.h"

namespace audio {
namespace {

// The mix bins that the output plays (front left and right, centre, low
// frequency, back left and right).
constexpr uint32_t SpeakerBins = 0x3F;

// Where a block address of DSP memory lives during a pass: a mix bin is the
// pass's own row (bin-major), so the block at frame `first` is the row from
// that frame on; any other block is the one kept in DspBuffers.
struct BlockRef {
  float* base = nullptr;
  uint32_t moves = 0;  // 1 for a mix bin row, 0 for a kept block
  float* At(uint32_t first) const { return base + size_t(first) * moves; }
};

class PassMemory {
 public:
  PassMemory(DspBuffers& buffers, float* rows, uint32_t frames) : buffers_(buffers), rows_(rows), frames_(frames) {
    // The DSP's mix bins saturate: a bin is clamped before the effects see
    // it. Bins that no effect uses are clamped only where they are heard;
    // nothing reads the others after the effects.
    for (uint32_t left = SpeakerBins; left; left &= left - 1) Clamp(uint32_t(std::countr_zero(left)), 0);
  }
  BlockRef Resolve(uint32_t word, uint32_t first) {
    const uint32_t a = DspAddress(word);
    const uint32_t bin = (a - MixBinAddress) / DspBlockFrames;
    if (a < MixBinAddress || bin >= MixBinCount || (a - MixBinAddress) % DspBlockFrames != 0)
      return {buffers_[a].data(), 0};
    // A bin an effect uses for the first time in this pass: no effect has
    // touched it yet, so its frames from here on are as mixed.
    if (!(clamped_ & (1u << bin))) Clamp(bin, first);
    return {rows_ + size_t(bin) * frames_, 1};
  }

 private:
  void Clamp(uint32_t bin, uint32_t first) {
    float* row = rows_ + size_t(bin) * frames_;
    ClampSamples(row + first, row + first, frames_ - first);
    clamped_ |= 1u << bin;
  }

  DspBuffers& buffers_;
  float* rows_;
  uint32_t frames_;
  uint32_t clamped_ = 0;
};

// An effect's address words through a pass (from offset 0x14 on, one slot a
// word) and the blocks they led to, so that a block is looked up again only
// when the game changes its word.
struct Wiring {
  static constexpr uint32_t Slots = 9;
  uint32_t known = 0;
  uint32_t words[Slots]{};
  BlockRef refs[Slots];
};

// One effect's view of one block: its state words as they are now.
class Block {
 public:
  Block(const uint8_t* state, Wiring& wiring, PassMemory& memory, uint32_t first)
      : state_(state), wiring_(wiring), memory_(memory), first_(first) {}
  // The block named by the address word at this offset of the state block.
  float* At(uint32_t offset) const {
    const uint32_t slot = (offset - 0x14) / 4, word = Word(offset);
    if (!(wiring_.known & (1u << slot)) || wiring_.words[slot] != word) {
      wiring_.refs[slot] = memory_.Resolve(word, first_);
      wiring_.words[slot] = word;
      wiring_.known |= 1u << slot;
    }
    return wiring_.refs[slot].At(first_);
  }
  uint32_t Word(uint32_t offset) const { return StateWord(state_, offset); }
  float Q(uint32_t offset) const { return DspFraction(StateWord(state_, offset)); }
  bool Adds() const { return (Word(0x10) & 2) != 0; }

 private:
  const uint8_t* state_;
  Wiring& wiring_;
  PassMemory& memory_;
  uint32_t first_;
};

void RunGain(const Block& s, uint32_t n) {
  const float* in = s.At(0x14);
  const uint32_t count = std::min<uint32_t>(s.Word(0x38) & 0xFFFFFF, 8);
  const bool adds = s.Adds();
  for (uint32_t i = 0; i < count; ++i) {
    float* out = s.At(0x18 + 4 * i);
    const float g = s.Q(0x3C + 4 * i);
    if (adds)
      for (uint32_t k = 0; k < n; ++k) out[k] = ClampSample(out[k] + in[k] * g);
    else
      for (uint32_t k = 0; k < n; ++k) out[k] = ClampSample(in[k] * g);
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
  auto& [x1, x2, y1, y2] = record.filter;
  // The input's terms first, for the whole block (an input that is the
  // output block is read before it is written).
  float v[DspBlockFrames];
  for (uint32_t k = 0; k < n; ++k) {
    const float x = in[k];
    v[k] = b0 * x + b1 * x1 + b2 * x2;
    x2 = x1;
    x1 = x;
  }
  // Then the feedback, sample by sample. It keeps the doubled value 2v, the
  // output the plain one; the doubled sum is formed directly (doubling is
  // exact), so that the recursion waits on one product and one sum. Every
  // value here is finite (blocks hold clamped samples, coefficients are
  // fractions), so the clamp needs no NaN case.
  const float twice_a1 = 2 * a1;
  for (uint32_t k = 0; k < n; ++k) {
    const float q = v[k] + a2 * y2;
    const float doubled = (q + q) + twice_a1 * y1;
    y2 = y1;
    y1 = std::min(std::max(doubled, -1.0f), 1.0f);
    v[k] = 0.5f * doubled;
  }
  if (s.Adds())
    for (uint32_t k = 0; k < n; ++k) out[k] = ClampSample(out[k] + v[k]);
  else
    for (uint32_t k = 0; k < n; ++k) out[k] = ClampSample(v[k]);
}

void RunCrosstalkLane(const Block& s, CrosstalkLane& state, uint32_t in_at, uint32_t out_at, uint32_t n) {
  const float* in1 = s.At(in_at);
  const float* in2 = s.At(in_at + 4);
  float* out1 = s.At(out_at);
  float* out2 = s.At(out_at + 4);
  const bool processed = s.Adds();
  // A copy the blocks cannot alias, so that it stays in registers.
  CrosstalkLane lane = state;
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
  state = lane;
}

void RunReverbEffect(const Block& s, EffectRecord& record, uint32_t n) {
  if (!record.has_reverb) return;
  const float* in = s.At(0x14);
  float* const out[4] = {s.At(0x1C), s.At(0x20), s.At(0x24), s.At(0x28)};
  RunReverb(record.reverb, in, out, n);
}

// Bin b of frame i is rows[b * frames + i].
void RunEffects(Effects& effects, const kernel::GuestAccess& guest, float* rows, uint32_t frames) {
  if (frames == 0) return;
  PassMemory memory(effects.buffers, rows, frames);
  std::vector<Wiring> wiring(effects.records.size());
  for (uint32_t first = 0; first < frames; first += DspBlockFrames) {
    const uint32_t n = std::min(DspBlockFrames, frames - first);
    for (size_t e = 0; e < effects.records.size(); ++e) {
      EffectRecord& record = effects.records[e];
      const uint32_t bytes = EffectStateBytes(record.kind);
      // The game may have freed the state block since the download.
      const uint8_t* state = bytes ? guest.Span(record.state, bytes) : nullptr;
      if (!state) continue;
      const Block s(state, wiring[e], memory, first);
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
  }
}

}  // namespace

void ProcessReverb(Effects& effects, const kernel::GuestAccess& guest, float* bins, uint32_t frames) {
  std::vector<float> rows(size_t(MixBinCount) * frames);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t b = 0; b < MixBinCount; ++b) rows[size_t(b) * frames + i] = bins[size_t(i) * MixBinCount + b];
  RunEffects(effects, guest, rows.data(), frames);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t b = 0; b < MixBinCount; ++b) bins[size_t(i) * MixBinCount + b] = rows[size_t(b) * frames + i];
}

void ProcessReverbRows(Effects& effects, const kernel::GuestAccess& guest, float* rows, uint32_t frames) {
  RunEffects(effects, guest, rows, frames);
}

}  // namespace audio
