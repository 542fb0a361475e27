#pragma once
// The voice map: one audio::Voice per guest buffer or stream object, keyed
// by the object's guest address, and the one lock that guards all of it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "audio/voice.h"

namespace audio {

using VoiceMap = std::map<uint32_t, Voice>;

// Guards every voice, the map, the listener, the mix-bin headroom and the
// callback queue. Lock order: this lock first, then the kernel's memory lock
// (a mix pass holds both, see Guest.hold_memory; a guarded store takes the
// second), then the log mutex; never the memory lock before this one. No
// guest code runs while it is held.
extern std::mutex DirectSoundLock;
extern VoiceMap Voices;
extern std::atomic<uint32_t> FormatTagWarnings;

Voice& CreateVoice(uint32_t address);
Voice* FindVoice(uint32_t address);
// Removes the voice; frees no guest memory.
void ReleaseVoice(uint32_t address);

// The default headroom of a buffer or stream created with these flags.
float DefaultHeadroomGain(uint32_t flags);

// Copies a guest format record into the voice (0 channels and a block align
// of 0 are taken as 1). False, with nothing changed, when the record is not
// readable guest memory.
bool ReadFormat(Voice& voice, uint32_t format_address);
// Reads a guest mix-bin block: 0, or a count of 0, selects the default list.
// False, with nothing changed, when the block or its pairs are not readable.
bool LoadMixBins(Voice& voice, uint32_t block_address);

// Frames held by a byte count in the voice's format: whole ADPCM blocks, or
// whole frames of at least the bytes one frame's samples take, so that no
// frame counted here reads past the bytes.
uint32_t FramesOf(const Voice& voice, uint32_t bytes);

}  // namespace audio
