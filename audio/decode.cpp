#include "audio/decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/guest_memory.h"
#include "audio/packets.h"
#include "audio/voices.h"

namespace audio {
namespace {

constexpr int16_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int8_t kIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// The decoder's two steps for every step index and code (sign bit aside):
// the difference the code adds at that step size (the sum the standard
// decoder forms bit by bit), and the next step index.
struct AdpcmTables {
  int32_t diff[89][8];
  uint8_t next[89][8];
};
constexpr AdpcmTables MakeAdpcmTables() {
  AdpcmTables t{};
  for (int index = 0; index < 89; ++index) {
    for (int code = 0; code < 8; ++code) {
      const int step = kStepTable[index];
      int diff = step >> 3;
      if (code & 4) diff += step;
      if (code & 2) diff += step >> 1;
      if (code & 1) diff += step >> 2;
      t.diff[index][code] = diff;
      const int next = index + kIndexTable[code];
      t.next[index][code] = uint8_t(next < 0 ? 0 : next > 88 ? 88 : next);
    }
  }
  return t;
}
constexpr AdpcmTables kAdpcm = MakeAdpcmTables();

// Refills cache entry e with the block at guest address `block`.
void FillEntry(Voice& voice, int e, uint32_t block) {
  const uint32_t channels = voice.channels;
  const uint32_t n = std::min<uint32_t>(channels, 8);
  int16_t* out = voice.adpcm_samples[e];
  const uint64_t bytes = uint64_t(kAdpcmBlockBytes) * channels;
  if (!InGuest(block, bytes)) {
    std::memset(out, 0, sizeof(voice.adpcm_samples[e]));
  } else {
    for (uint32_t c = 0; c < n; ++c) DecodeAdpcmChannel(Guest.base + block, channels, c, out + c, n);
  }
  voice.adpcm_block[e] = block;
  voice.adpcm_last = uint8_t(e);
}

// The decoded block at guest address `block` from the voice's two-entry
// cache; a miss refills the entry not used last.
const int16_t* AdpcmBlock(Voice& voice, uint32_t block) {
  int e;
  if (block == voice.adpcm_block[0]) {
    e = 0;
  } else if (block == voice.adpcm_block[1]) {
    e = 1;
  } else {
    e = voice.adpcm_last ^ 1;
    FillEntry(voice, e, block);
  }
  voice.adpcm_last = uint8_t(e);
  return voice.adpcm_samples[e];
}

}  // namespace

uint32_t Truncate(double cursor) { return cursor >= 4294967295.0 ? 0xFFFFFFFFu : cursor > 0 ? uint32_t(cursor) : 0; }

void DecodeAdpcmChannel(const uint8_t* block, uint32_t channels, uint32_t channel, int16_t* out, uint32_t stride) {
  int16_t first;
  std::memcpy(&first, block + 4 * channel, 2);
  int predictor = first;
  int index = std::min<int>(block[4 * channel + 2], 88);
  out[0] = first;
  uint32_t s = 1;
  for (uint32_t j = 0; j < 8; ++j) {
    const uint8_t* word = block + 4 * channels + 4 * (j * channels + channel);
    for (uint32_t b = 0; b < 4; ++b) {
      for (int half = 0; half < 2; ++half) {
        const int code = half == 0 ? word[b] & 0xF : word[b] >> 4;
        const int diff = kAdpcm.diff[index][code & 7];
        predictor = std::clamp((code & 8) ? predictor - diff : predictor + diff, -32768, 32767);
        index = kAdpcm.next[index][code & 7];
        out[s++ * stride] = int16_t(predictor);
      }
    }
  }
}

float FetchSample(Voice& voice, uint32_t base, uint32_t frame, uint32_t channel) {
  channel = std::min<uint32_t>(channel, voice.channels - 1u);
  if (voice.format_tag == kFormatXboxAdpcm) {
    if (channel >= 8) return 0.0f;  // the cache holds eight channels
    const uint64_t block = uint64_t(base) + uint64_t(frame / kAdpcmFrames) * kAdpcmBlockBytes * voice.channels;
    if (block > 0xFFFFFFFFu) return 0.0f;
    const uint32_t n = std::min<uint32_t>(voice.channels, 8);
    return AdpcmBlock(voice, uint32_t(block))[(frame % kAdpcmFrames) * n + channel] / 32768.0f;
  }
  if (voice.bits_per_sample == 8) {
    const uint64_t at = uint64_t(base) + uint64_t(frame) * voice.block_align + channel;
    if (at + 1 > Guest.size) return 0.0f;
    return (int(Guest.base[at]) - 128) / 128.0f;
  }
  const uint64_t at = uint64_t(base) + uint64_t(frame) * voice.block_align + 2 * channel;
  if (at + 2 > Guest.size) return 0.0f;
  int16_t value;
  std::memcpy(&value, Guest.base + at, 2);
  return value / 32768.0f;
}

BufferRegion RegionOf(const Voice& voice) {
  if (voice.looping)
    return {FramesOf(voice, voice.loop_start), FramesOf(voice, voice.loop_start + voice.loop_length)};
  return {0, FramesOf(voice, voice.play_length)};
}

namespace {

// Frames i, i + 1, ... below `count` while the position start + i * step
// lies below frame `limit`: rows[c][i] interpolated between two frames of
// 16-bit samples, frame f at data + (f - first) * stride bytes, channel c
// 2c bytes further. Returns the frame after the last one produced.
// Mono: the mask is channel 0 alone.
template <bool Mono>
uint32_t LinearRun(const uint8_t* data, uint32_t first, uint32_t stride, uint32_t n, uint32_t mask,
                   float* const* rows, uint32_t i, uint32_t count, double start, double step, uint32_t limit) {
  for (; i < count; ++i) {
    const double position = start + step * double(i);
    if (!(position < double(limit))) break;
    const uint32_t ci = uint32_t(position);
    const float frac = float(position - ci);
    const uint8_t* frame = data + size_t(ci - first) * stride;
    for (uint32_t c = 0; c < (Mono ? 1 : n); ++c) {
      if (!Mono && !(mask & (1u << c))) continue;
      int16_t a, b;
      std::memcpy(&a, frame + 2 * c, 2);
      std::memcpy(&b, frame + stride + 2 * c, 2);
      const float s0 = a / 32768.0f, s1 = b / 32768.0f;
      rows[c][i] = s0 + (s1 - s0) * frac;
    }
  }
  return i;
}

uint32_t LinearRun(const uint8_t* data, uint32_t first, uint32_t stride, uint32_t n, uint32_t mask,
                   float* const* rows, uint32_t i, uint32_t count, double start, double step, uint32_t limit) {
  return mask == 1 ? LinearRun<true>(data, first, stride, 1, 1, rows, i, count, start, step, limit)
                   : LinearRun<false>(data, first, stride, n, mask, rows, i, count, start, step, limit);
}

}  // namespace

uint32_t ResampleRun(Voice& voice, uint32_t channel_mask, float* const* rows, uint32_t frames, double step,
                     const BufferRegion& region) {
  const bool adpcm = voice.format_tag == kFormatXboxAdpcm;
  if (voice.is_stream || voice.data == 0 || region.end == 0 || (!adpcm && voice.bits_per_sample == 8)) return 0;
  // Positions are the pass's start plus whole steps (not summed frame by
  // frame, which would chain every frame to the one before).
  const double start = voice.cursor;
  if (!(start >= 0)) return 0;
  const uint32_t last = region.end - 1;  // a frame below this has its successor in the region
  const uint32_t base = voice.data + voice.play_start;
  const uint32_t n = std::min<uint32_t>(voice.channels, 8);
  uint32_t i = 0;
  if (!adpcm) {
    // Every frame of the region inside guest memory: no per-sample test.
    const uint32_t align = voice.block_align;
    if (uint64_t(base) + uint64_t(region.end) * align + 2 * uint64_t(n) > Guest.size) return 0;
    i = LinearRun(Guest.base + base, 0, align, n, channel_mask, rows, 0, frames, start, step, last);
  } else {
    const uint64_t block_bytes = uint64_t(kAdpcmBlockBytes) * voice.channels;
    if (uint64_t(base) + (uint64_t(region.end) / kAdpcmFrames + 1) * block_bytes > 0xFFFFFFFFu) return 0;
    // Block by block; the last frame of a block interpolates into the next
    // block and is left to ResampleVoice.
    while (i < frames) {
      const double position = start + step * double(i);
      if (!(position < double(last))) break;
      const uint32_t block = uint32_t(position) / kAdpcmFrames, first = block * kAdpcmFrames;
      const uint32_t limit = std::min(last, first + kAdpcmFrames - 1);
      if (uint32_t(position) >= limit) break;
      const int16_t* samples = AdpcmBlock(voice, uint32_t(base + block * block_bytes));
      i = LinearRun(reinterpret_cast<const uint8_t*>(samples), first, 2 * n, n, channel_mask, rows, i, frames, start,
                    step, limit);
    }
  }
  voice.cursor = start + step * double(i);
  return i;
}

bool ResampleVoice(Voice& voice, uint32_t channel_mask, float* v, const BufferRegion& region) {
  uint32_t first_base, first_frame, second_base, second_frame;
  uint32_t ci;
  if (voice.is_stream) {
    uint32_t pf = 0;
    while (!voice.packets.empty()) {
      ci = Truncate(voice.cursor);
      const StreamPacket& head = voice.packets.front();
      pf = head.playable ? FramesOf(voice, head.size) : 0;
      if (pf > ci) break;
      const StreamPacket done = head;
      voice.packets.pop_front();
      CompletePacket(voice, done, kOk);
      voice.cursor -= pf;
    }
    if (voice.packets.empty()) {
      voice.cursor = 0;
      if (voice.stream_ending) IdleReset(voice);
      return false;
    }
    ci = Truncate(voice.cursor);
    first_base = second_base = voice.packets.front().buffer;
    first_frame = ci;
    if (ci + 1 < pf) {
      second_frame = ci + 1;
    } else if (voice.packets.size() > 1 && voice.packets[1].playable) {
      second_base = voice.packets[1].buffer;
      second_frame = 0;
    } else {
      second_frame = ci;
    }
  } else {
    const uint32_t start = region.start, end = region.end;
    ci = Truncate(voice.cursor);
    if (ci >= end) {
      if (voice.looping && end > start) {
        voice.cursor = start + std::fmod(voice.cursor - start, double(end - start));
        ci = Truncate(voice.cursor);
      } else {
        voice.playing = false;
        voice.cursor = 0;
        return false;
      }
    }
    if (voice.data == 0) return false;
    first_base = second_base = voice.data + voice.play_start;
    first_frame = ci;
    if (ci + 1 < end)
      second_frame = ci + 1;
    else if (voice.looping)
      second_frame = start;
    else
      second_frame = ci;
  }
  const float frac = float(voice.cursor - ci);
  const uint32_t n = std::min<uint32_t>(voice.channels, 8);
  for (uint32_t c = 0; c < n; ++c) {
    if (!(channel_mask & (1u << c))) continue;
    const float s0 = FetchSample(voice, first_base, first_frame, c);
    const float s1 = FetchSample(voice, second_base, second_frame, c);
    v[c] = s0 + (s1 - s0) * frac;
  }
  return true;
}

}  // namespace audio
