#pragma once
// The output's channel layout as the rest of the audio subsystem sees it,
// and the audio_output setting. Single atomic values; no lock.
#include <atomic>
#include <cstdint>

namespace audio {

// 0 automatic, 1 stereo, 2 5.1, 3 mono. Raises the re-layout request when
// the mode changes.
void SetOutputMode(int mode);
uint32_t OutputMode();
// Takes (and clears) the re-layout request.
bool TakeRelayoutRequest();

bool IsOutputSurround();
bool IsOutputMono();
void SetOutputLayoutFlags(bool surround, bool mono);

}  // namespace audio
