#pragma once
// audio::Mix: every playing voice resampled to 48 kHz, weighted into the 32
// mix bins with gains that glide from one pass to the next, the effects of
// the game's effects image run over the bins, and mix bins 0 to 5 copied to
// the six output channels.

namespace audio {

// Fills out[6 * i + k] for frame i < frames, channel k < 6 (front left,
// front right, centre, LFE, back left, back right). Takes audio::DirectSoundLock.
void Mix(float* out, unsigned frames);

}  // namespace audio
