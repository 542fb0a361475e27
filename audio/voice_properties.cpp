/*
 * Moves guest parameter blocks into a voice or the global listener state, and builds the 23-word
 * record that reports a voice back to the guest. Volumes are indexed by bin number while the bin
 * list is indexed by position, so the query looks up the bin first and then its volume. The 3D
 * voice data is stored in groups picked by flag bits, and the query reports five of its words.
 * None of these functions takes DirectSoundLock itself.
 */
#include "audio/voice_properties.h"

#include <algorithm>

#include "audio/effects/effects_image.h"
#include "audio/gains.h"
#include "audio/guest_memory.h"

namespace audio {
namespace {

struct VoiceDataGroup {
  uint32_t offset;  // in the block
  uint32_t word;    // first voice_data word
  uint32_t words;
};
// The row index is the flag bit. Bit 4, for example, copies the two words at block offset 28 into
// voice_data[6] and [7]. Together the rows cover bytes 4 to 55 of the block and all 13 words.
constexpr VoiceDataGroup kGroups[8] = {{4, 0, 1},  {8, 1, 1},  {12, 2, 2}, {20, 4, 2},
                                       {28, 6, 2}, {36, 8, 1}, {40, 9, 2}, {48, 11, 2}};

}  // namespace

bool SetMixBinVolumes(Voice& voice, uint32_t block) {
  if (block == 0) return true;
  if (!Readable(block, 8)) return false;
  const uint32_t count = std::min<uint32_t>(Load32(block), 32);
  const uint32_t pairs = Load32(block + 4);
  // An empty list is accepted before its pair address is looked at, so that address may be
  // anything.
  if (count == 0) return true;
  if (!Readable(pairs, 8 * count)) return false;
  for (uint32_t i = 0; i < count; ++i) voice.mix_bin_volumes[Load32(pairs + 8 * i) & 0x1F] = int32_t(Load32(pairs + 8 * i + 4));
  return true;
}

bool WriteVoiceProperties(const Voice& voice, uint32_t out) {
  if (!Readable(out, 92)) return false;
  uint32_t words[23] = {};
  uint32_t b = voice.mix_bin_count;
  // The default size is the channel count rounded up to an even number, from 2 to 6: 3 channels
  // give (2 & ~1) + 2 = 4, and 8 give 8, cut to 6.
  if (b == 0) b = std::min<uint32_t>(((std::min<uint32_t>(std::max<uint32_t>(voice.channels, 1), 8) - 1) & ~1u) + 2, 6);
  words[0] = b;
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t bin = 0xFFFFFFFF;
    int32_t volume = -10000;
    if (i < b) {
      bin = voice.mix_bin_count ? voice.mix_bins[i] : i;
      volume = voice.mix_bin_volumes[bin & 0x1F];
    }
    words[1 + 2 * i] = bin;
    words[2 + 2 * i] = uint32_t(volume);
  }
  static constexpr uint32_t kWords[5] = {0, 1, 8, 6, 7};
  // These land at bytes 72 to 88 of the record. Word 17, at byte 68, is not filled and stays 0.
  for (int i = 0; i < 5; ++i) words[18 + i] = voice.use_voice_data ? voice.voice_data[kWords[i]] : 0;
  // Another guest thread may free the record meanwhile: each word is
  // checked and written in one step.
  return WriteOutWords(out, words, 23);
}

bool Apply3DVoiceData(Voice& voice, uint32_t block) {
  if (!Readable(block, 56)) return false;
  const uint32_t flags = Load32(block);
  if ((flags & 0xFF) == 0) return true;
  // The flags replace those of the last call, but words of groups not named now keep their earlier
  // values.
  voice.voice_data_flags = flags;
  for (int bit = 0; bit < 8; ++bit) {
    if (!(flags & (1u << bit))) continue;
    const VoiceDataGroup& g = kGroups[bit];
    for (uint32_t w = 0; w < g.words; ++w) voice.voice_data[g.word + w] = Load32(block + g.offset + 4 * w);
  }
  return true;
}

bool SetRolloffCurve(Voice& voice, uint32_t points, uint32_t count) {
  const uint32_t n = std::min<uint32_t>(count, 64);
  if (points != 0 && n != 0 && !Readable(points, 4 * n)) return false;
  // Cleared only after the check, so an unreadable list leaves the old curve in place.
  voice.rolloff_curve.clear();
  if (points == 0) return true;
  for (uint32_t i = 0; i < n; ++i) voice.rolloff_curve.push_back(LoadFloat(points + 4 * i));
  return true;
}

bool SetI3DL2Source(Voice& voice, uint32_t block) {
  if (!Readable(block, 20)) return false;
  voice.i3dl2_direct = int32_t(Load32(block));
  voice.i3dl2_room = int32_t(Load32(block + 8));
  voice.i3dl2_room_rolloff = LoadFloat(block + 16);
  return true;
}

bool SetAllParameters(Voice& voice, uint32_t block) {
  if (!Readable(block, 64)) return false;
  for (int i = 0; i < 3; ++i) voice.position[i] = LoadFloat(block + 4 + 4 * i);
  voice.min_distance = LoadFloat(block + 52);
  voice.max_distance = LoadFloat(block + 56);
  voice.mode_3d = Load32(block + 60);
  return true;
}

bool SetListenerParameters(uint32_t block) {
  if (!Readable(block, 52)) return false;
  for (int i = 0; i < 3; ++i) {
    ListenerPosition[i] = LoadFloat(block + 4 + 4 * i);
    ListenerFront[i] = LoadFloat(block + 28 + 4 * i);
    ListenerTop[i] = LoadFloat(block + 40 + 4 * i);
  }
  return true;
}

bool SetI3DL2Listener(uint32_t block) {
  if (!Readable(block, 48)) return false;
  for (uint32_t i = 0; i < 12; ++i) {
    const uint32_t at = block + 4 * i;
    // The levels need the integer path: the bits of a small negative whole number such as -400
    // form a NaN when read as a float.
    const bool level = at == block || at == block + 4 || at == block + 20 || at == block + 28;
    ListenerI3DL2[i] = level ? float(int32_t(Load32(at))) : LoadFloat(at);
  }
  const auto& p = ListenerI3DL2;
  // The reverb is computed only once all twelve values are in, and they are passed in block order.
  ComputeReverbParameters(EffectRecords(), {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]});
  return true;
}

}  // namespace audio
