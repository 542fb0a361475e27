#pragma once
// The program's side of guest sound objects: the audio subsystem's view of
// the kernel's guest space, start-up of the output and the callback worker,
// and the guest memory a voice owns.
#include <cstdint>

#include "audio/voice.h"

namespace audio {

// Points audio::Guest at the kernel's guest space (once it exists).
void BindGuestMemory();
// Brings up the audio output and the "dsound" worker on first use; under
// audio::DirectSoundLock.
void Start();
// Stops both for good and returns once neither will touch the voices again;
// both then stay parked (see StopOutput and ParkStoppedThread). For a program
// that returns from main. Not under audio::DirectSoundLock.
void Stop();
// Frees the voice's own sample memory and its guest object, then the voice.
void DestroyGuestVoice(Voice& voice);

}  // namespace audio
