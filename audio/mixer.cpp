#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "audio/decode.h"
#include "audio/effects/effect_processing.h"
#include "audio/float4.h"
#include "audio/gains.h"
#include "audio/guest_access.h"
#include "audio/voices.h"

namespace audio {

std::vector<float> MixBins;

namespace {

struct GainRamp {
  uint32_t row;
  uint32_t bin;
  float gain;
  float step;
};

// Adds the routing through another voice's gains (the voice's output
// buffer); false when the voice is not routed.
bool RouteThrough(MixMatrix& m, VoiceGains& g, const Voice& voice) {
  if (voice.output_buffer == 0 || voice.output_buffer == voice.guest_object) return false;
  const Voice* target = FindVoice(voice.output_buffer);
  if (target == nullptr) return false;
  VoiceGains g2;
  MixMatrix m2;
  ComputeVoiceGains(g2, *target);
  ComputeMixMatrix(m2, *target, g2);
  float s = voice.volume_gain * voice.headroom_gain;
  if (g.spatial) s *= g.direct;
  if (g2.spatial && voice.channels == 1 && target->channels == 1) {
    for (int b = 0; b < 32; ++b) {
      m[0][b] += s * m2[0][b];
      m[8][b] += s * m2[8][b];
      m[9][b] += s * m2[9][b];
    }
  } else if (voice.channels >= 1) {
    const uint32_t rows = std::min<uint32_t>(voice.channels, 8);
    for (int b = 0; b < 32; ++b) {
      const float sum = m2[0][b] + m2[8][b] + m2[9][b];
      for (uint32_t r = 0; r < rows; ++r) m[r][b] += s * sum;
    }
  }
  if (g2.spatial) g = g2;
  return true;
}

// True when every gain of the row is 0.
bool RowSilent(const float* row) {
  using Int4 = int32_t __attribute__((vector_size(16)));
  Int4 any = {0, 0, 0, 0};
  for (uint32_t b = 0; b < 32; b += 4) any |= Load4(row + b) != Splat4(0);
  return (any[0] | any[1] | any[2] | any[3]) == 0;
}

// target[i] += (gain + step * (i + 1)) * source[i] for i < n: the glide of
// one gain over one row, four frames at a time (the frame numbers stay exact
// in float far beyond a pass).
void AddGlide(float* __restrict target, const float* __restrict source, unsigned n, float gain, float step) {
  const Float4 g = Splat4(gain), s = Splat4(step), four = Splat4(4);
  unsigned i = 0;
  if (step == 0) {
    // A gain that holds: gain + 0 * k is the gain itself.
    for (; i + 4 <= n; i += 4) Store4(target + i, Load4(target + i) + g * Load4(source + i));
  }
  Float4 k = {float(i + 1), float(i + 2), float(i + 3), float(i + 4)};
  for (; i + 4 <= n; i += 4, k += four) Store4(target + i, Load4(target + i) + (g + s * k) * Load4(source + i));
  for (; i < n; ++i) target[i] += (gain + step * float(i + 1)) * source[i];
}

// The pass's sums bin by bin (32 x frames, bin-major), so that each gain's
// glide is one contiguous loop; copied into the frame-major mix bins after
// the last voice. `touched` marks the bins any voice reached.
struct BinRows {
  std::vector<float> sums;
  uint32_t touched = 0;
};

void MixVoice(Voice& voice, BinRows& bins, unsigned frames, std::vector<GainRamp>& ramps, std::vector<float>& rows) {
  VoiceGains g;
  MixMatrix m;
  ComputeVoiceGains(g, voice);
  ComputeMixMatrix(m, voice, g);
  // ComputeMixMatrix leaves no cell that is not finite; the routing may.
  if (RouteThrough(m, g, voice))
    for (auto& row : m)
      for (float& cell : row)
        if (!std::isfinite(cell)) cell = 0;
  const float d = InterauralDelay(g.azimuth);
  if (!voice.gains_valid) {
    std::memcpy(voice.last_gains, m, sizeof(m));
    voice.last_delay = d;
  }
  voice.gains_valid = true;

  ramps.clear();
  uint32_t mask = 0;
  for (uint32_t r = 0; r < 10; ++r) {
    if (RowSilent(voice.last_gains[r]) && RowSilent(m[r])) continue;
    for (uint32_t b = 0; b < 32; ++b) {
      const float from = voice.last_gains[r][b], to = m[r][b];
      if (from == 0 && to == 0) continue;
      ramps.push_back({r, b, from, frames ? (to - from) / float(frames) : 0.0f});
      if (r < 8) mask |= 1u << r;
    }
  }
  const bool delayed = voice.channels == 1 && g.spatial;
  if (delayed) mask |= 1;

  const uint32_t rate = voice.frequency ? voice.frequency : voice.sample_rate;
  const double step = double(rate) / 48000.0;
  voice.adpcm_block[voice.adpcm_last ^ 1] = kNoBlock;
  const float dd = frames ? (d - voice.last_delay) / float(frames) : 0.0f;
  const BufferRegion region = RegionOf(voice);

  // The voice's samples of the pass first, one row per matrix row, then each
  // gain's glide over them: the same sums as frame by frame, in tighter loops.
  // Stretches without an event (an end, a loop wrap, a packet or block
  // boundary) are resampled in one loop; the frames between them one by one.
  rows.resize(size_t(10) * frames);
  const uint32_t channels = std::min<uint32_t>(voice.channels, 8);
  float* row[10];
  for (uint32_t r = 0; r < 10; ++r) row[r] = rows.data() + size_t(r) * frames;
  const float start_delay = voice.last_delay;
  unsigned produced = 0;
  while (produced < frames) {
    float* at[8];
    for (uint32_t r = 0; r < channels; ++r) at[r] = row[r] + produced;
    uint32_t n = ResampleRun(voice, mask, at, frames - produced, step, region);
    if (n == 0) {
      float v[10] = {};
      if (!ResampleVoice(voice, mask, v, region)) break;
      for (uint32_t r = 0; r < channels; ++r) row[r][produced] = v[r];
      voice.cursor += step;
      n = 1;
    }
    produced += n;
  }
  if (delayed) InterauralBlock(voice, row[0], row[8], row[9], produced, start_delay, dd);
  // Rows the voice has no samples for (a channel it lacks, the delayed
  // copies of a voice that is not placed by delay) carry silence.
  for (uint32_t r = channels; r < 10; ++r)
    if ((r < 8 && (mask & (1u << r))) || (r >= 8 && !delayed)) std::fill(row[r], row[r] + produced, 0.0f);
  // Frame i uses the previous pass's gain plus i + 1 steps, so the last frame
  // of a full pass uses the new matrix.
  for (const GainRamp& ramp : ramps) {
    const float* source = row[ramp.row];
    float* target = bins.sums.data() + size_t(ramp.bin) * frames;
    AddGlide(target, source, produced, ramp.gain, ramp.step);
    bins.touched |= 1u << ramp.bin;
  }
  std::memcpy(voice.last_gains, m, sizeof(m));
  voice.last_delay = d;
}

}  // namespace

void Mix(float* out, unsigned frames) {
  MixBins.assign(size_t(frames) * 32, 0.0f);
  std::lock_guard<std::mutex> lock(DirectSoundLock);
  std::vector<GainRamp> ramps;
  ramps.reserve(64);
  std::vector<float> rows;
  static BinRows bins;  // the output thread is the only caller; kept for its capacity
  bins.sums.assign(size_t(frames) * 32, 0.0f);
  bins.touched = 0;
  for (auto& [address, voice] : Voices) {
    if (voice.paused || voice.sync_paused) continue;
    if (!voice.is_stream && !voice.playing) continue;
    MixVoice(voice, bins, frames, ramps, rows);
  }
  for (uint32_t b = 0; b < 32; ++b) {
    if (!(bins.touched & (1u << b))) continue;
    const float* sums = bins.sums.data() + size_t(b) * frames;
    for (unsigned i = 0; i < frames; ++i) MixBins[32 * size_t(i) + b] = sums[i];
  }
  // The effects of the game's effects image run on the mixed bins, as the
  // console's DSP runs them after its voice processor.
  if (IsReverbActive()) ProcessReverb(EffectRecords(), GuestAccess(), MixBins.data(), frames);
  for (unsigned i = 0; i < frames; ++i) std::memcpy(out + 6 * size_t(i), MixBins.data() + 32 * size_t(i), 6 * sizeof(float));
}

}  // namespace audio
