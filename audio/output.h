#pragma once
// The audio output: one host thread pulls 10 ms packets of 48 kHz
// six-channel float from the mixer and plays them through XAudio2, or paces
// the mixer in silence when no device can be opened.
#include <functional>

namespace audio {

using MixCallback = std::function<void(float*, unsigned)>;

// Starts the output thread and returns once it has made its first attempt
// to open the device. Called once, under audio::DirectSoundLock.
void StartOutput(MixCallback mix);

}  // namespace audio
