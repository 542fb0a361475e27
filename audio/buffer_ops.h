#pragma once
// What the sound-buffer methods do to a voice: playing, positions, regions,
// direct access to the sample memory, levels, pitch and format. The
// overrides read the guest's arguments and call these under the lock.
#include <atomic>
#include <cstdint>

#include "audio/voice.h"

namespace audio {

struct LockedRegion {
  uint32_t pointer1 = 0;
  uint32_t bytes1 = 0;
  uint32_t pointer2 = 0;
  uint32_t bytes2 = 0;
};
// E_FAIL for a buffer without sample memory; a request beyond the buffer is
// cut to its size, so neither region leaves the sample memory.
uint32_t Lock(const Voice& voice, uint32_t offset, uint32_t bytes, uint32_t flags, LockedRegion& out);

void Play(Voice& voice, uint32_t flags);
// The sounds the game has started so far: a buffer's Play while it stood
// still, a stream's first packet while it was idle. The output's test faults
// find the sound they are meant for by it (output_faults.h).
extern std::atomic<uint32_t> SoundsStarted;
void Pause(Voice& voice, uint32_t mode);
uint32_t BufferStatus(const Voice& voice);
// Play and write positions in bytes from the play region's start.
void CurrentPosition(const Voice& voice, uint32_t& play, uint32_t& write);
void SetCurrentPosition(Voice& voice, uint32_t position);
// DSERR_OUTOFMEMORY (nothing changed) when memory it must allocate is not
// there; DSERR_INVALIDCALL when the game's bytes are not guest memory.
uint32_t SetBufferData(Voice& voice, uint32_t address, uint32_t bytes);
uint32_t SetPlayRegion(Voice& voice, uint32_t start, uint32_t length);
uint32_t SetLoopRegion(Voice& voice, uint32_t start, uint32_t length);
float VolumeGain(int32_t mb);
float HeadroomGain(int32_t mb);
uint32_t PitchFrequency(int32_t pitch);
// False when the format record is not readable.
bool SetFormat(Voice& voice, uint32_t format_address);

// Stream queries.
uint32_t StreamStatus(const Voice& voice);
uint32_t StreamInputUnit(const Voice& voice);

}  // namespace audio
