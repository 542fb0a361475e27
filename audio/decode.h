#pragma once
// Reading a voice's samples where the game left them and bringing them to
// 48 kHz: PCM 8/16-bit and Xbox ADPCM, linear interpolation.
#include <cstdint>

#include "audio/voice.h"

namespace audio {

// Decodes channel `channel` of one Xbox ADPCM block (all channels of 64
// frames, 36 bytes per channel) into frames 0..64, 65 samples written at
// out[s * stride].
void DecodeAdpcmChannel(const uint8_t* block, uint32_t channels, uint32_t channel, int16_t* out, uint32_t stride);

// A position in frames as a whole frame number, saturated to 32 bits.
uint32_t Truncate(double cursor);

// One sample of one channel of one frame, as a float in [-1, 1).
float FetchSample(Voice& voice, uint32_t base, uint32_t frame, uint32_t channel);

// The frames a buffer plays: its loop region while it loops, else its play
// region. Fixed for a mix pass, so the mixer works it out once.
struct BufferRegion {
  uint32_t start;
  uint32_t end;
};
BufferRegion RegionOf(const Voice& voice);

// The frames of a buffer voice that the per-frame step below would fill
// without any event (no end, no loop wrap, the next frame in the same
// region; 16-bit PCM or Xbox ADPCM), in one loop: rows[c][i] for every
// channel c of the mask at the position cursor + i * step; the cursor ends
// at the position after the last frame produced. Returns the frames
// produced, at most `frames`; 0 when the next frame needs ResampleVoice.
// The samples are the ones ResampleVoice gives at those positions.
uint32_t ResampleRun(Voice& voice, uint32_t channel_mask, float* const* rows, uint32_t frames, double step,
                     const BufferRegion& region);

// The per-frame step of the mixer: keeps the voice's position valid and
// fills v[c] for every channel in the mask. False when the voice has no
// more data in this pass. `region` is RegionOf(voice) for a buffer.
bool ResampleVoice(Voice& voice, uint32_t channel_mask, float* v, const BufferRegion& region);
inline bool ResampleVoice(Voice& voice, uint32_t channel_mask, float* v) {
  return ResampleVoice(voice, channel_mask, v, RegionOf(voice));
}

}  // namespace audio
