#include "audio/decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/float4.h"
#include "audio/guest_memory.h"
#include "audio/packets.h"
#include "audio/voice_memory.h"
#include "audio/voices.h"

#if AUDIO_WIDE_LOOPS
#include <immintrin.h>
#endif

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

// The decoder's two steps for every step index and code, in one word: the
// signed difference the code adds at that step size (the sum the standard
// decoder forms bit by bit) times 4096, plus the next step index times 16,
// which is where that index's row of codes starts.
struct AdpcmTable {
  int32_t entry[89 * 16];
};
constexpr AdpcmTable MakeAdpcmTable() {
  AdpcmTable t{};
  for (int index = 0; index < 89; ++index) {
    for (int code = 0; code < 16; ++code) {
      const int step = kStepTable[index];
      int diff = step >> 3;
      if (code & 4) diff += step;
      if (code & 2) diff += step >> 1;
      if (code & 1) diff += step >> 2;
      const int next = index + kIndexTable[code & 7];
      t.entry[16 * index + code] = (code & 8 ? -diff : diff) * 4096 + 16 * (next < 0 ? 0 : next > 88 ? 88 : next);
    }
  }
  return t;
}
constexpr AdpcmTable kAdpcm = MakeAdpcmTable();

// N channels of blocks decoded side by side, so that one lane's step waits
// for its table read while the others go on: lane j reads channel
// channel[j] of the block at block[j] (of `channels` channels) and writes
// its 65 samples at out[j][s * stride] (64 without Last).
template <int N, bool Last = true>
void DecodeAdpcmLanes(const uint8_t* const* block, uint32_t channels, const uint32_t* channel, int16_t* const* out,
                      uint32_t stride) {
  int predictor[N], row[N];
  int16_t* at[N];
  for (int j = 0; j < N; ++j) {
    int16_t first;
    std::memcpy(&first, block[j] + 4 * channel[j], 2);
    predictor[j] = first;
    row[j] = 16 * std::min<int>(block[j][4 * channel[j] + 2], 88);
    out[j][0] = first;
    at[j] = out[j];
  }
  for (uint32_t w = 0; w < 8; ++w) {
    uint32_t word[N];
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) std::memcpy(&word[j], block[j] + 4 * channels + 4 * (w * channels + channel[j]), 4);
    // The last word's last code is the 65th sample, which only Last wants.
    const uint32_t codes = !Last && w == 7 ? 7 : 8;
#pragma GCC unroll 8
    for (uint32_t nibble = 0; nibble < codes; ++nibble) {
#pragma GCC unroll 4
      for (int j = 0; j < N; ++j) {
        const int32_t e = kAdpcm.entry[row[j] + ((word[j] >> (4 * nibble)) & 0xF)];
        predictor[j] = std::clamp(predictor[j] + (e >> 12), -32768, 32767);
        row[j] = e & 0xFFF;
        at[j] += stride;
        *at[j] = int16_t(predictor[j]);
      }
    }
  }
}

#if AUDIO_WIDE_LOOPS
// DecodeAdpcmLanes<4, false> with the four predictors in one SSE4.1
// register: the table reads stay one per lane, the sums and their clamps
// are one step for all four, and each lane's sample is stored straight from
// the register. The same integers as the plain decoder.
WIDE_LOOP void DecodeFourLanesWide(const uint8_t* const* block, uint32_t channels, const uint32_t* channel,
                                   int16_t* const* out, uint32_t stride) {
  int row[4];
  int16_t first[4];
  for (int j = 0; j < 4; ++j) {
    std::memcpy(&first[j], block[j] + 4 * channel[j], 2);
    row[j] = 16 * std::min<int>(block[j][4 * channel[j] + 2], 88);
    out[j][0] = first[j];
  }
  __m128i predictor = _mm_setr_epi32(first[0], first[1], first[2], first[3]);
  const __m128i high = _mm_set1_epi32(32767), low = _mm_set1_epi32(-32768);
  int16_t *o0 = out[0], *o1 = out[1], *o2 = out[2], *o3 = out[3];
  size_t at = 0;
  for (uint32_t w = 0; w < 8; ++w) {
    uint32_t word[4];
    for (int j = 0; j < 4; ++j) std::memcpy(&word[j], block[j] + 4 * channels + 4 * (w * channels + channel[j]), 4);
    const uint32_t codes = w == 7 ? 7 : 8;  // the 65th sample is not wanted
#pragma GCC unroll 8
    for (uint32_t nibble = 0; nibble < codes; ++nibble) {
      int32_t e[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        e[j] = kAdpcm.entry[row[j] + ((word[j] >> (4 * nibble)) & 0xF)];
        row[j] = e[j] & 0xFFF;
      }
      const __m128i diff = _mm_srai_epi32(_mm_setr_epi32(e[0], e[1], e[2], e[3]), 12);
      predictor = _mm_max_epi32(_mm_min_epi32(_mm_add_epi32(predictor, diff), high), low);
      at += stride;
      o0[at] = int16_t(_mm_extract_epi16(predictor, 0));
      o1[at] = int16_t(_mm_extract_epi16(predictor, 2));
      o2[at] = int16_t(_mm_extract_epi16(predictor, 4));
      o3[at] = int16_t(_mm_extract_epi16(predictor, 6));
    }
  }
}
#endif

// Four channel-blocks of a pass side by side (64 samples each).
void DecodeFourLanes(const uint8_t* const* block, uint32_t channels, const uint32_t* channel, int16_t* const* out,
                     uint32_t stride) {
#if AUDIO_WIDE_LOOPS
  if (WideLoops) return DecodeFourLanesWide(block, channels, channel, out, stride);
#endif
  DecodeAdpcmLanes<4, false>(block, channels, channel, out, stride);
}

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
  DecodeAdpcmLanes<1>(&block, channels, &channel, &out, stride);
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

using Int4 = int32_t __attribute__((vector_size(16)));

// The first i in [from, count) whose position start + i * step is not below
// `limit`, or count: the frames a stretch may produce without a test each.
uint32_t StretchEnd(uint32_t from, uint32_t count, double start, double step, uint32_t limit) {
  if (from >= count) return from;
  if (!(step > 0)) return start < double(limit) ? count : from;
  const double guess = std::ceil((double(limit) - start) / step);
  uint32_t e = guess <= double(from) ? from : guess >= double(count) ? count : uint32_t(guess);
  while (e > from && !(start + step * double(e - 1) < double(limit))) --e;
  while (e < count && start + step * double(e) < double(limit)) ++e;
  return e;
}

int16_t Load16At(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Frames k .. end - 1 of one channel. The positions step on in 32.32 fixed
// point from start, rounded down, so that no frame reads past the one the
// exact position reads; they and the fractions (24 bits) stay within 1e-6
// of a frame of the exact ones over a pass, which linear interpolation turns
// into the same small difference in the sample. Pair: mono 16-bit, a frame
// and its successor are one 32-bit word.
// The integer vectors beside a float vector of the same lanes.
template <typename V>
struct LanesOf;
template <>
struct LanesOf<Float4> {
  using Int = int32_t __attribute__((vector_size(16)));
  using UInt = uint32_t __attribute__((vector_size(16)));
};
template <>
struct LanesOf<Float8> {
  using Int = int32_t __attribute__((vector_size(32)));
  using UInt = uint32_t __attribute__((vector_size(32)));
};

template <typename V, bool Pair>
[[gnu::always_inline]] inline void ChannelRunIn(const uint8_t* base, uint32_t first, uint32_t stride, float* row,
                                                uint32_t k, uint32_t end, double start, double step) {
  const float scale = 1.0f / 32768.0f;
  // From frame `first` on, so that the whole part is the frame's index here.
  uint64_t position = uint64_t(std::ldexp(start + step * double(k), 32)) - (uint64_t(first) << 32);
  const uint64_t advance = uint64_t(std::ldexp(step, 32));
  if (advance == uint64_t(1) << 32) {
    // The source's own rate: the same fraction throughout, frames in a row.
    const Float4 frac = Splat4(float(uint32_t(position) >> 8) * 0x1p-24f);
    const uint8_t* frame = base + size_t(uint32_t(position >> 32)) * stride;
    using Short8 = int16_t __attribute__((vector_size(16)));
    // Four samples widened to 32 bits: each into the high half, shifted down.
    using Long2 = int64_t __attribute__((vector_size(16)));
    const auto widen = [](const uint8_t* p) {
      int64_t q;
      std::memcpy(&q, p, 8);
      const Short8 v = Short8(Long2{q, 0});
      return Int4(__builtin_shufflevector(v, v, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16;
    };
    if (uint32_t(position) >> 8 == 0 && stride == 2) {
      // On whole frames: each frame's own sample, its successor weighted 0.
      if constexpr (kLanes<V> == 8) {
        for (; k + 8 <= end; k += 8, frame += 16, position += uint64_t(8) << 32) {
          Short8 a;
          std::memcpy(&a, frame, sizeof(a));
          StoreV(row + k, V(__builtin_convertvector(a, V) * scale));
        }
      }
      for (; k + 4 <= end; k += 4, frame += 8, position += uint64_t(4) << 32)
        Store4(row + k, __builtin_convertvector(widen(frame), Float4) * scale);
    }
    for (; k + 4 <= end && stride == 2; k += 4, frame += 8) {
      const Float4 s0 = __builtin_convertvector(widen(frame), Float4) * scale;
      const Float4 s1 = __builtin_convertvector(widen(frame + 2), Float4) * scale;
      Store4(row + k, s0 + (s1 - s0) * frac);
      position += uint64_t(4) << 32;
    }
  }
  // The fractions of a vector of frames step on in their own vector (the
  // low words wrap as the 64-bit positions' low words do).
  using Int = typename LanesOf<V>::Int;
  using UInt = typename LanesOf<V>::UInt;
  constexpr unsigned W = kLanes<V>;
  UInt fraction, fraction_step;
  for (unsigned j = 0; j < W; ++j) fraction[j] = uint32_t(position + j * advance);
  fraction_step = UInt{} + uint32_t(W * advance);
  V fraction_scale;
  SplatV(fraction_scale, 0x1p-24f);
  for (; k + W <= end; k += W, fraction += fraction_step) {
    Int a, b;
    const Int f = Int(fraction >> 8);
#pragma GCC unroll 8
    for (unsigned j = 0; j < W; ++j, position += advance) {
      const uint8_t* frame = base + size_t(uint32_t(position >> 32)) * stride;
      if (Pair) {
        int32_t w;
        std::memcpy(&w, frame, 4);
        a[j] = w;
      } else {
        a[j] = Load16At(frame);
        b[j] = Load16At(frame + stride);
      }
    }
    if (Pair) {
      b = a >> 16;  // little-endian: the successor is the high half
      a = (a << 16) >> 16;
    }
    const V s0 = __builtin_convertvector(a, V) * scale, s1 = __builtin_convertvector(b, V) * scale;
    StoreV(row + k, V(s0 + (s1 - s0) * (__builtin_convertvector(f, V) * fraction_scale)));
  }
  for (; k < end; ++k, position += advance) {
    const uint8_t* frame = base + size_t(uint32_t(position >> 32)) * stride;
    const float s0 = Load16At(frame) * scale, s1 = Load16At(frame + stride) * scale;
    row[k] = s0 + (s1 - s0) * (float(int32_t(uint32_t(position) >> 8)) * 0x1p-24f);
  }
}

template <bool Pair>
void ChannelRunNarrow(const uint8_t* base, uint32_t first, uint32_t stride, float* row, uint32_t k, uint32_t end,
                      double start, double step) {
  ChannelRunIn<Float4, Pair>(base, first, stride, row, k, end, start, step);
}
template <bool Pair>
WIDE_LOOP void ChannelRunWide(const uint8_t* base, uint32_t first, uint32_t stride, float* row, uint32_t k,
                              uint32_t end, double start, double step) {
  ChannelRunIn<Float8, Pair>(base, first, stride, row, k, end, start, step);
}
template <bool Pair>
void ChannelRun(const uint8_t* base, uint32_t first, uint32_t stride, float* row, uint32_t k, uint32_t end,
                double start, double step) {
  if (AUDIO_WIDE_LOOPS && WideLoops)
    ChannelRunWide<Pair>(base, first, stride, row, k, end, start, step);
  else
    ChannelRunNarrow<Pair>(base, first, stride, row, k, end, start, step);
}

// Frames i, i + 1, ... below `count` while the position start + i * step
// lies below frame `limit`: rows[c][i] interpolated between two frames of
// 16-bit samples, frame f at data + (f - first) * stride bytes, channel c
// 2c bytes further. Returns the frame after the last one produced.
uint32_t LinearRun(const uint8_t* data, uint32_t first, uint32_t stride, uint32_t n, uint32_t mask,
                   float* const* rows, uint32_t i, uint32_t count, double start, double step, uint32_t limit) {
  const uint32_t end = StretchEnd(i, count, start, step, limit);
  if (end == i) return i;
  for (uint32_t c = 0; c < n; ++c) {
    if (!(mask & (1u << c))) continue;
    if (n == 1 && stride == 2)
      ChannelRun<true>(data, first, stride, rows[c], i, end, start, step);
    else
      ChannelRun<false>(data + 2 * c, first, stride, rows[c], i, end, start, step);
  }
  return end;
}

// Decodes `count` whole ADPCM blocks from guest address `block` on into
// frames 0 .. 64 * count of `out` (n interleaved channels), plus the first
// frame of the block after them. A block outside guest memory decodes as
// silence, as the block cache does.
void DecodeAdpcmBlocks(const Voice& voice, uint32_t block, uint32_t count, int16_t* out) {
  const uint32_t channels = voice.channels, n = std::min<uint32_t>(channels, 8);
  const uint32_t bytes = kAdpcmBlockBytes * channels;
  // Four channels of blocks at a time. A block's 65th sample is not played
  // (the next block's first follows its 64th frame), so each writes 64.
  const uint8_t* lane_block[4];
  uint32_t lane_channel[4];
  int16_t* lane_out[4];
  int lanes = 0;
  for (uint32_t k = 0; k < count; ++k, block += bytes) {
    int16_t* at = out + size_t(k) * kAdpcmFrames * n;
    if (!InGuest(block, bytes)) {
      std::fill(at, at + kAdpcmFrames * n, int16_t(0));
      continue;
    }
    for (uint32_t c = 0; c < n; ++c) {
      lane_block[lanes] = Guest.base + block;
      lane_channel[lanes] = c;
      lane_out[lanes] = at + c;
      if (++lanes == 4) {
        DecodeFourLanes(lane_block, channels, lane_channel, lane_out, n);
        lanes = 0;
      }
    }
  }
  // The channel-blocks left over side by side as well; the four-lane
  // decoder takes two or three, its other lanes decoding the first again
  // into scratch.
  if (lanes >= 2 && AUDIO_WIDE_LOOPS && WideLoops) {
    int16_t scratch[kAdpcmFrames * 8];
    for (int j = lanes; j < 4; ++j) {
      lane_block[j] = lane_block[0];
      lane_channel[j] = lane_channel[0];
      lane_out[j] = scratch;
    }
    DecodeFourLanes(lane_block, channels, lane_channel, lane_out, n);
  } else if (lanes == 3) {
    DecodeAdpcmLanes<3, false>(lane_block, channels, lane_channel, lane_out, n);
  } else if (lanes == 2) {
    DecodeAdpcmLanes<2, false>(lane_block, channels, lane_channel, lane_out, n);
  } else if (lanes == 1) {
    DecodeAdpcmLanes<1, false>(lane_block, channels, lane_channel, lane_out, n);
  }
  // The frame after the last block: only a position rounded up onto the
  // last frame reads it, with a weight of nearly 0.
  int16_t* after = out + size_t(count) * kAdpcmFrames * n;
  std::copy(after - n, after, after);
}

// DecodeAdpcmBlocks through the voice's decoded blocks: a pass most often
// starts in the block the last one ended in, which is taken as it was
// decoded then; the last block decoded is kept for the next pass (and for
// ResampleVoice). Blocks are known by their guest address: a change of the
// data, the format or the play region forgets them.
void DecodeKeepingLast(Voice& voice, uint32_t block, uint32_t count, int16_t* out) {
  const uint32_t n = std::min<uint32_t>(voice.channels, 8), block_bytes = kAdpcmBlockBytes * voice.channels;
  const size_t frames_bytes = size_t(kAdpcmFrames) * n * sizeof(int16_t);
  uint32_t kept = 0;
  for (int e = 0; e < 2 && count > 0; ++e) {
    if (voice.adpcm_block[e] != block) continue;
    std::memcpy(out, voice.adpcm_samples[e], frames_bytes);
    voice.adpcm_last = uint8_t(e);
    kept = 1;
    break;
  }
  DecodeAdpcmBlocks(voice, block + kept * block_bytes, count - kept, out + kept * kAdpcmFrames * n);
  if (count == 0 || (kept && count == 1)) return;
  // Sample 64 of the kept block (the 65th, which no frame of the block
  // reads) is not decoded here: the entry holds the block's 64 frames.
  const int e = voice.adpcm_last ^ 1;
  std::memcpy(voice.adpcm_samples[e], out + (count - 1) * kAdpcmFrames * n, frames_bytes);
  voice.adpcm_block[e] = block + (count - 1) * block_bytes;
  voice.adpcm_last = uint8_t(e);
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
    // The blocks the stretch reaches decoded one after another, so that a
    // block's last frame interpolates into the next block's first sample;
    // at most kBlocks at a time.
    constexpr uint32_t kBlocks = 16;
    int16_t samples[(kBlocks * kAdpcmFrames + 1) * 8];
    const uint32_t blocks_max = kBlocks * 8 / n;
    while (i < frames) {
      const double position = start + step * double(i);
      if (!(position < double(last))) break;
      const uint32_t first_block = uint32_t(position) / kAdpcmFrames;
      const double reach = start + step * double(frames - 1);
      const uint32_t last_frame = reach < double(last) ? uint32_t(reach) + 1 : last;
      const uint32_t count = std::min(last_frame / kAdpcmFrames - first_block + 1, blocks_max);
      const uint32_t first = first_block * kAdpcmFrames;
      DecodeKeepingLast(voice, uint32_t(base + first_block * block_bytes), count, samples);
      const uint32_t limit = std::min(last, first + count * kAdpcmFrames - 1);
      const uint32_t next = LinearRun(reinterpret_cast<const uint8_t*>(samples), first, 2 * n, n, channel_mask, rows,
                                      i, frames, start, step, limit);
      if (next == i) break;
      i = next;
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
      DropVanishedHeads(voice);  // the next packet is the head now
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
    } else if (voice.packets.size() > 1 && voice.packets[1].playable && FramesOf(voice, voice.packets[1].size) > 0 &&
               Readable(voice.packets[1].buffer, voice.packets[1].size)) {
      // Only into a packet that holds a whole frame (or ADPCM block) and is
      // still there; before an empty, shorter or vanished one the last
      // sample is held.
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
