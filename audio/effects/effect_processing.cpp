#include "audio/effects/effect_processing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "audio/effects/dsp_words.h"

namespace audio {
namespace {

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
    const uint32_t a = DspAddress(word), bin = MixBinAt(a);
    if (bin == MixBinCount) return {buffers_[a].data(), 0};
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
  // The input's terms first, for the whole block, four samples at a time
  // over the input with its two samples before the block in front (an input
  // that is the output block is read before it is written).
  float x[2 + DspBlockFrames], v[DspBlockFrames];
  x[0] = x2;
  x[1] = x1;
  std::copy(in, in + n, x + 2);
  uint32_t k = 0;
  for (; k + 4 <= n; k += 4)
    Store4(v + k, (Splat4(b0) * Load4(x + k + 2) + Splat4(b1) * Load4(x + k + 1)) + Splat4(b2) * Load4(x + k));
  for (; k < n; ++k) v[k] = (b0 * x[k + 2] + b1 * x[k + 1]) + b2 * x[k];
  x2 = x[n];
  x1 = x[n + 1];
  // Then the feedback, sample by sample. It keeps the doubled value 2v, the
  // output the plain one; the doubled sum is formed directly (doubling is
  // exact), so that the recursion waits on one product and one sum. Every
  // value here is finite (blocks hold clamped samples, coefficients are
  // fractions), so the clamp needs no NaN case.
  const float twice_a1 = 2 * a1;
  for (k = 0; k < n; ++k) {
    const float q = v[k] + a2 * y2;
    const float doubled = (q + q) + twice_a1 * y1;
    y2 = y1;
    y1 = std::min(std::max(doubled, -1.0f), 1.0f);
    v[k] = 0.5f * doubled;
  }
  if (s.Adds())
    for (k = 0; k < n; ++k) v[k] += out[k];
  ClampSamples(out, v, n);
}

// Each channel of a crosstalk lane hears the other's output this many
// samples late (the length of its rings).
constexpr uint32_t CrosstalkDelay = 11;

void RunCrosstalkLane(const Block& s, CrosstalkLane& lane, uint32_t in_at, uint32_t out_at, uint32_t n) {
  const float* in1 = s.At(in_at);
  const float* in2 = s.At(in_at + 4);
  float* out1 = s.At(out_at);
  float* out2 = s.At(out_at + 4);
  const bool processed = s.Adds();
  // The rings in time order, then the block's outputs: the sample that
  // sample k hears is past[k].
  float past1[CrosstalkDelay + DspBlockFrames], past2[CrosstalkDelay + DspBlockFrames];
  for (uint32_t i = 0, j = lane.index; i < CrosstalkDelay; ++i, j = j + 1 == CrosstalkDelay ? 0 : j + 1) {
    past1[i] = lane.ring1[j];
    past2[i] = lane.ring2[j];
  }
  // The filters, f(k) = 0.924 f(k - 1) + c(k) with c(k) = -0.0585 past[k],
  // take two samples a turn so that even and odd samples run side by side:
  // f(k) = 0.924^2 f(k - 2) + (0.924 c(k - 1) + c(k)). Before the block,
  // f(-2) = 0 and c(-1) = f(-1) make the first turn the plain one.
  constexpr float Pole = 0.924f, Pole2 = Pole * Pole;
  float f1 = lane.filter1, f2 = lane.filter2, older1 = 0, older2 = 0, c1 = f1, c2 = f2;
  // Runs of eight samples (at most CrosstalkDelay): a run's filters hear only
  // what earlier runs wrote, so they go first, then the run's outputs four at
  // a time (each sample's inputs read before its outputs are written).
  constexpr uint32_t Run = 8;
  for (uint32_t first = 0; first < n; first += Run) {
    const uint32_t m = std::min(Run, n - first);
    float heard1[Run], heard2[Run];
    for (uint32_t i = 0; i < m; ++i) {
      const float next1 = -0.0585f * past1[first + i], next2 = -0.0585f * past2[first + i];
      heard1[i] = Pole2 * older1 + (Pole * c1 + next1);
      heard2[i] = Pole2 * older2 + (Pole * c2 + next2);
      older1 = f1;
      older2 = f2;
      f1 = heard1[i];
      f2 = heard2[i];
      c1 = next1;
      c2 = next2;
    }
    uint32_t i = 0;
    for (; i + 4 <= m; i += 4) {
      const uint32_t k = first + i;
      const Float4 a = Load4(in1 + k), b = Load4(in2 + k);
      const Float4 y1 = ClampSamples4(a + Load4(heard2 + i)), y2 = ClampSamples4(b + Load4(heard1 + i));
      Store4(past1 + CrosstalkDelay + k, y1);
      Store4(past2 + CrosstalkDelay + k, y2);
      Store4(out1 + k, ClampSamples4(Load4(out1 + k) + (processed ? y1 : a)));
      Store4(out2 + k, ClampSamples4(Load4(out2 + k) + (processed ? y2 : b)));
    }
    for (; i < m; ++i) {
      const uint32_t k = first + i;
      const float a = in1[k], b = in2[k];
      const float y1 = ClampSample(a + heard2[i]), y2 = ClampSample(b + heard1[i]);
      past1[CrosstalkDelay + k] = y1;
      past2[CrosstalkDelay + k] = y2;
      out1[k] = ClampSample(out1[k] + (processed ? y1 : a));
      out2[k] = ClampSample(out2[k] + (processed ? y2 : b));
    }
  }
  lane.filter1 = f1;
  lane.filter2 = f2;
  lane.index = (lane.index + n) % CrosstalkDelay;
  for (uint32_t i = 0, j = lane.index; i < CrosstalkDelay; ++i, j = j + 1 == CrosstalkDelay ? 0 : j + 1) {
    lane.ring1[j] = past1[n + i];
    lane.ring2[j] = past2[n + i];
  }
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

uint32_t BinsTheEffectsName(const Effects& effects, const kernel::GuestAccess& guest) {
  uint32_t bins = 0;
  for (const EffectRecord& record : effects.records) {
    const uint32_t bytes = EffectStateBytes(record.kind);
    const uint8_t* state = bytes > 0x14 ? guest.Span(record.state, bytes) : nullptr;
    if (!state) continue;
    const uint32_t slots = std::min(Wiring::Slots, (bytes - 0x14) / 4);
    for (uint32_t slot = 0; slot < slots; ++slot) {
      const uint32_t bin = MixBinAt(DspAddress(StateWord(state, 0x14 + 4 * slot)));
      if (bin < MixBinCount) bins |= 1u << bin;
    }
  }
  return bins;
}

}  // namespace audio
