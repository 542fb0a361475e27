#pragma once
// Routing and 3D parameters as the game sets them: mix bins and their
// volumes, pre-calculated 3D voice data, the roll-off curve, the I3DL2
// source levels, and the voice-properties query.
#include <cstdint>

#include "audio/voice.h"

namespace audio {

// Each returns false, with nothing changed, when its guest block is not
// readable (or, for the query, not writable).
bool SetMixBinVolumes(Voice& voice, uint32_t block);
bool WriteVoiceProperties(const Voice& voice, uint32_t out);
bool Apply3DVoiceData(Voice& voice, uint32_t block);
bool SetRolloffCurve(Voice& voice, uint32_t points, uint32_t count);
bool SetI3DL2Source(Voice& voice, uint32_t block);
// The 3D source parameter block of the buffer's SetAllParameters.
bool SetAllParameters(Voice& voice, uint32_t block);
// The listener parameter block of the DirectSound object's SetAllParameters.
bool SetListenerParameters(uint32_t block);
// The I3DL2 listener block: twelve values, the levels in mB as whole numbers.
bool SetI3DL2Listener(uint32_t block);

}  // namespace audio
