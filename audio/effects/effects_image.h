#pragma once
// Recognition of the effects in a downloaded effects image. The host cannot
// run the DSP's code; it tells the five standard programs apart by a keyed
// hash of their code and runs a native version of each.
#include <cstdint>
#include <span>
#include <vector>

#include "audio/effects/effects.h"

namespace audio {

// The recogniser's hash of one effect's code with its key row.
uint64_t EffectCodeHash(std::span<const uint8_t> code, const uint8_t (&row)[8]);
// Runs the recogniser's transform over the key rows (in place).
void TransformKeyRows(std::span<uint8_t> rows);
// The kind whose program hashes to this value, else EffectUnknown.
uint32_t EffectKindForHash(uint64_t hash);

// Replaces the analysis of `effects` with that of this image: `table` is the
// byte offset of its effect table, `states` the guest address of each
// effect's state block (their number is the effect count used), and
// `reverb_index` the effect the game named as its listener reverb (-1: none).
// Damaged images are refused or their damaged effects left unreproduced,
// with a log line; nothing outside the image or the state blocks is read.
void AnalyseEffectsImage(Effects& effects, const kernel::GuestAccess& guest, std::span<const uint8_t> image,
                         uint32_t table, const std::vector<uint32_t>& states, int32_t reverb_index);

// The listener's reverb properties for the record at the reverb index; does
// nothing when that record has no reverb.
void ComputeReverbParameters(Effects& effects, const ReverbListener& listener);

}  // namespace audio
