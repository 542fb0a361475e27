#pragma once
// How loud each channel of a voice is in each of the 32 mix bins: the 3D
// placement against the listener, distance roll-off, I3DL2 source levels or
// the game's pre-calculated voice data, and the interaural delay of mono
// 3D voices.
#include <array>
#include <cstdint>

#include "audio/voice.h"

namespace audio {

struct VoiceGains {
  uint8_t spatial = 0;
  float direct = 1.0f;
  float front = 1.0f;
  float back = 0.0f;
  float centre = 1.0f;
  float room = 1.0f;
  float azimuth = 0.0f;
  float elevation = 0.0f;
};

using MixMatrix = float[10][32];

// The listener, under audio::DirectSoundLock.
extern std::array<float, 3> ListenerPosition;
extern std::array<float, 3> ListenerFront;
extern std::array<float, 3> ListenerTop;
// The I3DL2 listener parameters, in the standard's order, as the reverb reads them.
extern std::array<float, 12> ListenerI3DL2;
// Headroom of each mix bin while effects run: attenuation by 2^-headroom.
extern std::array<uint8_t, 32> MixBinHeadroom;

extern const uint8_t DefaultMixBins[6];
extern const uint8_t InterauralDelays[61];

// True while the effects of a downloaded image run over the mix bins (the
// last image had at least one effect); else the matrix folds the crosstalk
// bins into the speakers and drops the effect sends.
bool IsReverbActive();

void ComputeVoiceGains(VoiceGains& out, const Voice& voice);
void ComputeMixMatrix(MixMatrix& out, const Voice& voice, const VoiceGains& gains);
// Sets every cell of `count` rows that is not finite to 0.
void ZeroNonFinite(float (*rows)[32], uint32_t count);
// Samples the far ear lags for a source at this azimuth; positive delays the left ear.
float InterauralDelay(float azimuth);
// The interaural delay over a pass of a mono voice's samples: frame k is
// delayed by delay + step * (k + 1) samples (the pass's glide, computed
// directly rather than summed frame by frame; positive delays the left
// ear), left[k] and right[k] receive the delayed copies, and the voice's
// history and its index advance by n. While the delay holds (step 0), the
// ear it does not delay hears the mono samples themselves: its pointer is
// set to mono instead of copying them. The 64 floats before mono[0] are
// the function's to fill (with the history).
void InterauralBlock(Voice& voice, float* mono, float*& left, float*& right, uint32_t n, float delay, float step);

}  // namespace audio
