#pragma once
// The game may free or decommit the memory under a playing buffer or a
// queued stream packet at any time; the data was readable only when it was
// set or queued. The mixer checks the pages (page-map reads, no touch of the
// bytes) before it reads them: a voice's data once per pass, a packet when it
// becomes the head of its stream.
#include <atomic>
#include <cstdint>

#include "audio/voice.h"

namespace audio {

// Lines about memory that went; the first eight are written, the rest only counted.
extern std::atomic<uint32_t> VanishedMemoryLines;

// False when the voice may not be mixed this pass: a buffer whose data is no
// longer all there stops. A stream first drops the heads that went.
bool VoiceMemoryPresent(Voice& voice);
// Completes each packet at the head of the stream whose bytes are no longer
// all there with kEFail (its status, its event or callback), until a head's are.
void DropVanishedHeads(Voice& voice);

}  // namespace audio
