/*
 * Carries out sound-buffer calls on a Voice by changing its fields, which the decoder later reads.
 * The cursor counts frames from the start of the play region, while callers speak in bytes, so the
 * position functions convert through the block size of the format. Loop offsets are relative to
 * the play region, which is itself an offset into the sample data. New data, a new play region or
 * a new format also empties the ADPCM cache.
 */
#include "audio/buffer_ops.h"

#include <algorithm>
#include <cmath>

#include "audio/decode.h"
#include "audio/guest_memory.h"
#include "audio/voices.h"

namespace audio {

// Treats the buffer as a ring: with 1000 data bytes, offset 900 and 300 requested, region 1 is the
// last 100 bytes and region 2 the first 200.
uint32_t Lock(const Voice& voice, uint32_t offset, uint32_t bytes, uint32_t flags, LockedRegion& out) {
  const uint32_t n = voice.data_bytes;
  if (n == 0 || voice.data == 0) return kEFail;
  const uint32_t size = (flags & 1) ? n : std::min(bytes, n);
  const uint32_t f = offset % n;
  out.pointer1 = voice.data + f;
  out.bytes1 = std::min(n - f, size);
  out.pointer2 = n - f < size ? voice.data : 0;
  out.bytes2 = size - out.bytes1;
  return kOk;
}

std::atomic<uint32_t> SoundsStarted{0};

void Play(Voice& voice, uint32_t flags) {
  if (!voice.playing) ++SoundsStarted;
  voice.gains_valid = false;
  voice.playing = true;
  voice.looping = flags & 1;
  // Without this bit, play resumes at the kept cursor.
  if (flags & 2) voice.cursor = 0;
  voice.sync_paused = (flags & 4) != 0;
}

void Pause(Voice& voice, uint32_t mode) {
  voice.paused = mode == 1;
  voice.sync_paused = mode == 2;
}

uint32_t BufferStatus(const Voice& voice) { return voice.playing ? 1u | (uint32_t(voice.looping) << 2) : 0u; }

void CurrentPosition(const Voice& voice, uint32_t& play, uint32_t& write) {
  const uint32_t frames = Truncate(voice.cursor);
  uint32_t lead;
  if (voice.format_tag == kFormatXboxAdpcm) {
    // Rounds down to a whole block: mono frame 100 lies in block 1, so play is byte 36.
    play = frames / kAdpcmFrames * kAdpcmBlockBytes * voice.channels;
    lead = 144u * voice.channels;
  } else {
    play = frames * voice.block_align;
    lead = 256u * voice.block_align;
  }
  // The test keeps an empty play region from dividing by zero.
  write = voice.play_length ? (play + lead) % voice.play_length : 0;
}

void SetCurrentPosition(Voice& voice, uint32_t position) {
  if (voice.format_tag == kFormatXboxAdpcm)
    voice.cursor = double(position / (std::max<uint32_t>(voice.channels, 1) * kAdpcmBlockBytes) * kAdpcmFrames);
  else
    voice.cursor = double(position / std::max<uint32_t>(voice.block_align, 1));
}

uint32_t SetBufferData(Voice& voice, uint32_t address, uint32_t bytes) {
  // Naming the same memory again keeps the cursor and regions.
  if (address == voice.data && bytes == voice.data_bytes) return kOk;
  uint32_t data = address;
  if (address == 0 && bytes != 0) {
    data = Guest.allocate_contiguous ? Guest.allocate_contiguous(bytes) : 0;
    if (data == 0) return kDsErrOutOfMemory;
  } else if (address != 0 && bytes != 0) {
    // The game's memory must be there; the buffer's own block may be named
    // again with any size up to its own.
    if (!Readable(address, bytes)) return kDsErrInvalidCall;
    if (address == voice.owned_data && Guest.allocation_size && bytes > Guest.allocation_size(address))
      return kDsErrInvalidCall;
  }
  // The old block is freed only after every failing return, and not when the caller names that
  // same block again.
  if (voice.owned_data != 0 && voice.owned_data != address) {
    if (Guest.free_contiguous) Guest.free_contiguous(voice.owned_data);
    voice.owned_data = 0;
  }
  if (address == 0 && bytes != 0) voice.owned_data = data;
  voice.data = data;
  voice.data_bytes = bytes;
  voice.play_start = 0;
  voice.play_length = bytes;
  voice.loop_start = 0;
  voice.loop_length = bytes;
  voice.cursor = 0;
  EmptyAdpcmCache(voice);
  return kOk;
}

uint32_t SetPlayRegion(Voice& voice, uint32_t start, uint32_t length) {
  const uint32_t n = voice.data_bytes;
  // Compared by subtraction, since start + length could wrap past 32 bits.
  if (start > n || length > n - start) return kDsErrInvalidCall;
  voice.play_start = start;
  voice.play_length = length ? length : n - start;
  voice.loop_start = 0;
  voice.loop_length = voice.play_length;
  voice.cursor = 0;
  EmptyAdpcmCache(voice);
  return kOk;
}

// Unlike SetPlayRegion, leaves the cursor where it is; a length of 0 means the rest of the play
// region.
uint32_t SetLoopRegion(Voice& voice, uint32_t start, uint32_t length) {
  const uint32_t p = voice.play_length;
  if (start > p || length > p - start) return kDsErrInvalidCall;
  voice.loop_start = start;
  voice.loop_length = length ? length : p - start;
  return kOk;
}

// Hundredths of a decibel to amplitude: -2000 gives 0.1.
float VolumeGain(int32_t mb) { return mb >= -9999 ? std::pow(10.0f, float(mb) / 2000.0f) : 0.0f; }

float HeadroomGain(int32_t mb) {
  // Widened first, because the lowest 32-bit value has no 32-bit negation.
  const int64_t level = -int64_t(mb);
  return level >= -9999 ? float(std::pow(10.0, double(level) / 2000.0)) : 0.0f;
}

// 4096 steps make an octave around 48000 Hz: -4096 gives 24000.
uint32_t PitchFrequency(int32_t pitch) {
  const double hz = std::exp2(pitch / 4096.0) * 48000.0;
  return hz >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(std::lround(hz));
}

bool SetFormat(Voice& voice, uint32_t format_address) {
  // Address 0 keeps the current format but still resets the frequency below.
  if (format_address != 0 && !ReadFormat(voice, format_address)) return false;
  voice.frequency = 0;
  EmptyAdpcmCache(voice);
  return true;
}

uint32_t StreamStatus(const Voice& voice) { return voice.packets.size() < voice.max_packets ? 1u : 0u; }

uint32_t StreamInputUnit(const Voice& voice) {
  return voice.format_tag == kFormatXboxAdpcm ? voice.channels * kAdpcmBlockBytes : voice.block_align;
}

}  // namespace audio
