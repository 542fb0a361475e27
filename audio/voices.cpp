/*
 * Keeps the map from guest object address to voice and fills a voice's format and mix-bin list
 * from guest records. A voice is created or found by address, then set up through the readers,
 * which check guest memory before they change a field. FramesOf relies on the format fields that
 * ReadFormat stored. The functions do not lock; the map and its voices are shared under
 * DirectSoundLock.
 */
#include "audio/voices.h"

#include <algorithm>
#include <cmath>

#include "audio/guest_memory.h"
#include "host/log.h"

namespace audio {

std::mutex DirectSoundLock;
VoiceMap Voices;
std::atomic<uint32_t> FormatTagWarnings{0};
GuestMemory Guest;

float MillibelGain(int32_t mb) {
  if (mb == 0) return 1.0f;  // the usual case, and exactly what the power gives
  // 2000 mB are a factor of ten in amplitude: -2000 gives 0.1 and -600 about 0.501.
  return mb <= -10000 ? 0.0f : std::pow(10.0f, float(mb) / 2000.0f);
}

Voice& CreateVoice(uint32_t address) {
  // An address already in the map returns its voice with all its state, not a fresh one.
  auto [it, inserted] = Voices.try_emplace(address);
  if (inserted) it->second.guest_object = address;
  return it->second;
}

Voice* FindVoice(uint32_t address) {
  auto it = Voices.find(address);
  return it == Voices.end() ? nullptr : &it->second;
}

void ReleaseVoice(uint32_t address) { Voices.erase(address); }

float DefaultHeadroomGain(uint32_t flags) {
  static constexpr float kHeadroom[2] = {1.0f, 0.5011872f};
  // With none of the mask bits set the index is 1 and the gain 0.5011872, which is -600 mB; any
  // one of them gives full gain.
  return kHeadroom[(flags & 0x382010) == 0];
}

bool ReadFormat(Voice& voice, uint32_t format_address) {
  if (!Readable(format_address, 16)) return false;
  voice.format_tag = Load16(format_address);
  voice.channels = std::max<uint16_t>(Load16(format_address + 2), 1);
  voice.sample_rate = Load32(format_address + 4);
  voice.block_align = std::max<uint16_t>(Load16(format_address + 12), 1);
  voice.bits_per_sample = Load16(format_address + 14);
  if (voice.format_tag != kFormatPcm && voice.format_tag != kFormatXboxAdpcm) {
    // The first eight cases are logged. An unsupported tag is still stored and the read still
    // succeeds.
    if (FormatTagWarnings.fetch_add(1) <= 7) Log(LogVerbose, "dsound: format tag %X not supported", voice.format_tag);
  }
  return true;
}

bool LoadMixBins(Voice& voice, uint32_t block_address) {
  if (block_address == 0) {
    voice.mix_bin_count = 0;
    return true;
  }
  if (!Readable(block_address, 8)) return false;
  const uint32_t count = std::min<uint32_t>(Load32(block_address), 8);
  const uint32_t pairs = Load32(block_address + 4);
  if (count != 0 && !Readable(pairs, 8 * count)) return false;
  voice.mix_bin_count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The mask keeps the bin inside the 32 volume entries.
    const uint8_t bin = Load32(pairs + 8 * i) & 0x1F;
    voice.mix_bins[i] = bin;
    voice.mix_bin_volumes[bin] = int32_t(Load32(pairs + 8 * i + 4));
  }
  voice.mix_bin_count = uint8_t(count);
  return true;
}

uint32_t FramesOf(const Voice& voice, uint32_t bytes) {
  const uint32_t channels = std::max<uint32_t>(voice.channels, 1);
  // Dividing first drops a partial block: 150 stereo bytes hold two 72-byte blocks, so 128 frames.
  if (voice.format_tag == kFormatXboxAdpcm) return bytes / (kAdpcmBlockBytes * channels) * kAdpcmFrames;
  const uint32_t sample_bytes = voice.bits_per_sample == 8 ? 1 : 2;
  // The largest value wins, so a block align of 1 on 16-bit stereo still counts 4 bytes a frame,
  // and 10 bytes give 2 frames.
  const uint32_t frame = std::max<uint32_t>({voice.block_align, 1u, channels * sample_bytes});
  return bytes / frame;
}

}  // namespace audio
