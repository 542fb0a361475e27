#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "audio/decode.h"
#include "audio/effects/effect_processing.h"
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

// Adds the routing through another voice's gains (the voice's output buffer).
void RouteThrough(MixMatrix& m, VoiceGains& g, const Voice& voice) {
  if (voice.output_buffer == 0 || voice.output_buffer == voice.guest_object) return;
  const Voice* target = FindVoice(voice.output_buffer);
  if (target == nullptr) return;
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
}

void MixVoice(Voice& voice, float* bins, unsigned frames, std::vector<GainRamp>& ramps, std::vector<float>& rows) {
  VoiceGains g;
  MixMatrix m;
  ComputeVoiceGains(g, voice);
  ComputeMixMatrix(m, voice, g);
  RouteThrough(m, g, voice);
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
  rows.resize(size_t(10) * frames);
  const uint32_t channels = std::min<uint32_t>(voice.channels, 8);
  unsigned produced = 0;
  for (; produced < frames; ++produced) {
    float v[10] = {};
    if (!ResampleVoice(voice, mask, v, region)) break;
    if (delayed) {
      voice.last_delay += dd;
      InterauralStep(voice, v);
    }
    for (uint32_t r = 0; r < channels; ++r) rows[size_t(r) * frames + produced] = v[r];
    rows[size_t(8) * frames + produced] = v[8];
    rows[size_t(9) * frames + produced] = v[9];
    voice.cursor += step;
  }
  // Frame i uses the previous pass's gain plus i + 1 steps, so the last frame
  // of a full pass uses the new matrix.
  for (const GainRamp& ramp : ramps) {
    const float* source = rows.data() + size_t(ramp.row) * frames;
    float* target = bins + ramp.bin;
    for (unsigned i = 0; i < produced; ++i) target[32 * size_t(i)] += (ramp.gain + ramp.step * float(i + 1)) * source[i];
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
  for (auto& [address, voice] : Voices) {
    if (voice.paused || voice.sync_paused) continue;
    if (!voice.is_stream && !voice.playing) continue;
    MixVoice(voice, MixBins.data(), frames, ramps, rows);
  }
  // The effects of the game's effects image run on the mixed bins, as the
  // console's DSP runs them after its voice processor.
  if (IsReverbActive()) ProcessReverb(EffectRecords(), GuestAccess(), MixBins.data(), frames);
  for (unsigned i = 0; i < frames; ++i) std::memcpy(out + 6 * size_t(i), MixBins.data() + 32 * size_t(i), 6 * sizeof(float));
}

}  // namespace audio
