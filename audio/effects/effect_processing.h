#pragma once
// The host's replacement for the DSP's effects pass: runs the recognised
// effects on the mix bins after the voices are mixed, in 32-sample blocks.
#include <cstdint>

#include "audio/effects/effects.h"

namespace audio {

// bins holds frames x 32 floats, frame-major (the mixer's mix bins). Each
// effect reads its parameters from its state block at the moment it runs;
// an effect whose state block is no longer guest memory is skipped. The bins
// the effects use and the six speaker bins come out clamped to -1 .. 1 (the
// others, which nothing hears, as they were mixed).
void ProcessReverb(Effects& effects, const kernel::GuestAccess& guest, float* bins, uint32_t frames);
// The same over bin-major bins: bin b of frame i at rows[b * frames + i].
void ProcessReverbRows(Effects& effects, const kernel::GuestAccess& guest, float* rows, uint32_t frames);

// The mix bins that the effects' address words name now, as a mask (bit b
// for bin b): every address slot of every effect counts, so the mask may hold
// more than the effects use, never less.
uint32_t BinsTheEffectsName(const Effects& effects, const kernel::GuestAccess& guest);

}  // namespace audio
