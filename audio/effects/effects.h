#pragma once
// The effects of a downloaded DSP effects image as the host runs them: one
// record per effect in image order, the recognised kind, the guest address of
// its state block and its working state; and the model of DSP memory that the
// effects read and write in 32-sample blocks.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "audio/effects/reverb.h"
#include "kernel/rtl_guest_access.h"

namespace audio {

enum EffectKind : uint32_t {
  EffectUnknown = 0,
  EffectGain = 1,
  EffectMixer = 2,
  EffectFilter = 3,
  EffectReverb = 4,
  EffectCrosstalk = 5,
};

const char* EffectKindName(uint32_t kind);

struct CrosstalkLane {
  std::array<float, 11> ring1{};
  std::array<float, 11> ring2{};
  float filter1 = 0;
  float filter2 = 0;
  uint32_t index = 0;
};

struct EffectRecord {
  uint32_t kind = EffectUnknown;
  uint32_t state = 0;
  std::array<CrosstalkLane, 2> crosstalk{};
  ReverbState reverb;
  bool has_reverb = false;
  std::array<float, 4> filter{};
};

using DspBlock = std::array<float, 32>;
// DSP memory by block address (after aliasing), but for the mix bins, which
// the effects pass reads and writes in the mixer's own rows; a block starts
// silent the first time an address is used and keeps its contents afterwards.
using DspBuffers = std::map<uint32_t, DspBlock>;

struct Effects {
  std::vector<EffectRecord> records;
  DspBuffers buffers;
  int32_t reverb_index = -1;
};

// The process-wide effects of the last analysed image; guarded by the
// DirectSound lock.
Effects& EffectRecords();

// True when the last analysed image had at least one effect.
inline bool IsReverbActive(const Effects& effects) { return !effects.records.empty(); }

// Bytes of an effect's state block that its processing reads.
uint32_t EffectStateBytes(uint32_t kind);

}  // namespace audio
