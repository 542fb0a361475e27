#include "audio/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "audio/decode.h"
#include "audio/effects/dsp_words.h"
#include "audio/effects/effect_processing.h"
#include "audio/float4.h"
#include "audio/gains.h"
#include "audio/guest_access.h"
#include "audio/guest_memory.h"
#include "audio/voice_memory.h"
#include "audio/voices.h"

#if AUDIO_WIDE_LOOPS
#include <immintrin.h>
#endif

namespace audio {

namespace {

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

// Bit b of bins[r] set when bin b has a gain in row r of either matrix.
void AudibleBinsNarrow(const MixMatrix& a, const MixMatrix& b, uint32_t* bins) {
  using Int4 = int32_t __attribute__((vector_size(16)));
  for (uint32_t r = 0; r < 10; ++r) {
    bins[r] = 0;
    for (uint32_t k = 0; k < 32; k += 4) {
      const Int4 set = (Load4(a[r] + k) != Splat4(0)) | (Load4(b[r] + k) != Splat4(0));
#ifdef __SSE__
      bins[r] |= uint32_t(__builtin_ia32_movmskps(Float4(set))) << k;
#else
      bins[r] |= uint32_t((set[0] & 1) | (set[1] & 2) | (set[2] & 4) | (set[3] & 8)) << k;
#endif
    }
  }
}
#if AUDIO_WIDE_LOOPS
WIDE_LOOP void AudibleBinsWide(const MixMatrix& a, const MixMatrix& b, uint32_t* bins) {
  const __m256 zero = _mm256_setzero_ps();
  for (uint32_t r = 0; r < 10; ++r) {
    bins[r] = 0;
    for (uint32_t k = 0; k < 32; k += 8) {
      const __m256 set = _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(a[r] + k), zero, _CMP_NEQ_UQ),
                                      _mm256_cmp_ps(_mm256_loadu_ps(b[r] + k), zero, _CMP_NEQ_UQ));
      bins[r] |= uint32_t(_mm256_movemask_ps(set)) << k;
    }
  }
}
#endif
void AudibleBins(const MixMatrix& a, const MixMatrix& b, uint32_t* bins) {
#if AUDIO_WIDE_LOOPS
  if (WideLoops) return AudibleBinsWide(a, b, bins);
#endif
  AudibleBinsNarrow(a, b, bins);
}

// One row of a voice's samples weighted into one bin: the gain of frame i
// is gain + step * (i + 1).
struct Source {
  const float* row;
  float gain;
  float step;
};

// target[i] += the sum of every source's weighted sample i, for i < n, in
// the sources' order: N sources in one pass, a vector of frames at a time
// (the frame numbers stay exact in float far beyond a pass). A held gain
// (every step 0) is the gain itself at every frame.
template <typename V, int N, bool Held>
[[gnu::always_inline]] inline void AddSourcesIn(float* __restrict target, const Source* sources, unsigned n) {
  constexpr unsigned W = kLanes<V>;
  V g[N], s[N];
  const float* __restrict row[N];
  for (int j = 0; j < N; ++j) {
    SplatV(g[j], sources[j].gain);
    SplatV(s[j], sources[j].step);
    row[j] = sources[j].row;
  }
  unsigned i = 0;
  V k, w;
  for (unsigned j = 0; j < W; ++j) k[j] = float(j + 1);
  SplatV(w, float(W));
  for (; i + W <= n; i += W, k += w) {
    V sum, x;
    LoadV(sum, target + i);
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      LoadV(x, row[j] + i);
      sum += (Held ? g[j] : g[j] + s[j] * k) * x;
    }
    StoreV(target + i, sum);
  }
  for (; i < n; ++i)
    for (int j = 0; j < N; ++j)
      target[i] += (sources[j].gain + sources[j].step * float(i + 1)) * sources[j].row[i];
}

template <int N, bool Held>
void AddSourcesNarrow(float* target, const Source* sources, unsigned n) {
  AddSourcesIn<Float4, N, Held>(target, sources, n);
}
template <int N, bool Held>
WIDE_LOOP void AddSourcesWide(float* target, const Source* sources, unsigned n) {
  AddSourcesIn<Float8, N, Held>(target, sources, n);
}

template <int N, bool Held>
void AddSources(float* target, const Source* sources, unsigned n) {
  if (AUDIO_WIDE_LOOPS && WideLoops)
    AddSourcesWide<N, Held>(target, sources, n);
  else
    AddSourcesNarrow<N, Held>(target, sources, n);
}

template <int N>
void AddSources(float* target, const Source* sources, unsigned n) {
  bool held = true;
  for (int j = 0; j < N; ++j) held = held && sources[j].step == 0;
  if (held)
    AddSources<N, true>(target, sources, n);
  else
    AddSources<N, false>(target, sources, n);
}

// All the sources of one bin, up to four in a pass over the frames.
void AddBin(float* target, const Source* sources, uint32_t count, unsigned n) {
  for (; count >= 4; count -= 4, sources += 4) AddSources<4>(target, sources, n);
  if (count == 3) AddSources<3>(target, sources, n);
  if (count == 2) AddSources<2>(target, sources, n);
  if (count == 1) AddSources<1>(target, sources, n);
}

// The pass's sums bin by bin (32 x frames, bin-major), so that each bin's
// sources are one contiguous loop; read out after the last voice.
// `touched` marks the bins any voice reached: a bin's row is cleared when
// the first voice reaches it.
struct BinRows {
  std::vector<float> sums;
  uint32_t touched = 0;
  float* Row(uint32_t bin, unsigned frames) {
    float* row = sums.data() + size_t(bin) * frames;
    if (!(touched & (1u << bin))) std::fill(row, row + frames, 0.0f);
    touched |= 1u << bin;
    return row;
  }
};

// One voice's part of the pass: its rows and, bin by bin, the sources that
// add them, kept until they are added to the bins.
struct VoicePart {
  std::vector<float> rows;  // the interaural history, then ten rows of the pass
  Source sources[32][10];
  uint32_t count[32];
  uint32_t bins = 0;
  unsigned produced = 0;
};

// Voices whose bin sources are added together, one pass over each bin for
// all of them.
constexpr uint32_t kGroup = 4;

// Adds the parts' sources bin by bin, each bin's in the parts' order; parts
// that produced as many frames in one pass over each bin.
void AddParts(BinRows& bins, const VoicePart* parts, uint32_t n, unsigned frames) {
  bool same = true;
  for (uint32_t k = 1; k < n; ++k) same = same && parts[k].produced == parts[0].produced;
  if (!same) {
    for (uint32_t k = 0; k < n; ++k) AddParts(bins, parts + k, 1, frames);
    return;
  }
  uint32_t all = 0;
  for (uint32_t k = 0; k < n; ++k) all |= parts[k].bins;
  for (uint32_t left = all; left; left &= left - 1) {
    const uint32_t bin = uint32_t(std::countr_zero(left));
    Source sources[10 * kGroup];
    uint32_t count = 0;
    for (uint32_t k = 0; k < n; ++k) {
      if (!(parts[k].bins & (1u << bin))) continue;
      std::copy_n(parts[k].sources[bin], parts[k].count[bin], sources + count);
      count += parts[k].count[bin];
    }
    AddBin(bins.Row(bin, frames), sources, count, parts[0].produced);
  }
}

// `heard`: the bins anything reads after the voices (the speakers, and the
// bins the effects name); sums for the others would be thrown away.
void MixVoice(Voice& voice, VoicePart& part, unsigned frames, uint32_t heard) {
  std::vector<float>& rows = part.rows;
  VoiceGains g;
  MixMatrix m;
  ComputeVoiceGains(g, voice);
  ComputeMixMatrix(m, voice, g);
  // ComputeMixMatrix leaves no cell that is not finite; the routing may.
  if (RouteThrough(m, g, voice)) ZeroNonFinite(m, 10);
  const float d = InterauralDelay(g.azimuth);
  if (!voice.gains_valid) {
    std::memcpy(voice.last_gains, m, sizeof(m));
    voice.last_delay = d;
  }
  voice.gains_valid = true;

  // The rows that reach some bin now or reached one in the last pass; of
  // those, the rows that reach a heard bin are mixed.
  uint32_t kept = 0, live = 0, row_bins[10], any_bins = 0;
  AudibleBins(voice.last_gains, m, row_bins);
  for (uint32_t r = 0; r < 10; ++r) {
    if (row_bins[r]) kept |= 1u << r;
    row_bins[r] &= heard;
    if (row_bins[r]) live |= 1u << r;
    any_bins |= row_bins[r];
  }
  uint32_t mask = live & 0xFF;
  const bool delayed = voice.channels == 1 && g.spatial;
  if (delayed) mask |= 1;

  const uint32_t rate = voice.frequency ? voice.frequency : voice.sample_rate;
  const double step = double(rate) / 48000.0;
  voice.adpcm_block[voice.adpcm_last ^ 1] = kNoBlock;
  const float dd = frames ? (d - voice.last_delay) / float(frames) : 0.0f;
  const BufferRegion region = RegionOf(voice);

  // The voice's samples of the pass first, one row per matrix row, then each
  // bin's gains over them: the same sums as frame by frame, in tighter loops.
  // Stretches without an event (an end, a loop wrap, a packet boundary) are
  // resampled in one loop; the frames between them one by one.
  // Row 0 has room for the interaural history before it.
  rows.resize(size_t(10) * frames + 64);
  const uint32_t channels = std::min<uint32_t>(voice.channels, 8);
  float* row[10];
  for (uint32_t r = 0; r < 10; ++r) row[r] = rows.data() + 64 + size_t(r) * frames;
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
    if ((live & (1u << r)) && (r < 8 || !delayed)) std::fill(row[r], row[r] + produced, 0.0f);
  // Frame i uses the previous pass's gain plus i + 1 steps, so the last frame
  // of a full pass uses the new matrix. Bin by bin, its rows in order: the
  // sources the part keeps until AddParts adds them.
  part.bins = produced ? any_bins : 0;
  part.produced = produced;
  for (uint32_t left = part.bins; left; left &= left - 1) {
    const uint32_t b = uint32_t(std::countr_zero(left));
    Source* sources = part.sources[b];
    uint32_t count = 0;
    for (uint32_t r = 0; r < 10; ++r) {
      if (!(row_bins[r] & (1u << b))) continue;
      const float from = voice.last_gains[r][b], to = m[r][b];
      sources[count++] = {row[r], from, to == from ? 0.0f : (to - from) / float(frames)};
    }
    part.count[b] = count;
  }
  // Rows that are not kept are silent in both matrices.
  for (uint32_t r = 0; r < 10; ++r)
    if (kept & (1u << r)) std::memcpy(voice.last_gains[r], m[r], sizeof(m[r]));
  voice.last_delay = d;
}

}  // namespace

bool CpuHasAvx() {
#if AUDIO_WIDE_LOOPS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}
bool WideLoops = CpuHasAvx();

namespace {

void MixPass(float* out, unsigned frames) {
  // The output thread is the only caller; kept for their capacity.
  static BinRows bins;
  static VoicePart parts[kGroup];
  bins.sums.resize(size_t(frames) * 32);
  bins.touched = 0;
  const bool effects = IsReverbActive();
  const uint32_t heard = SpeakerBins | (effects ? BinsTheEffectsName(EffectRecords(), GuestAccess()) : 0);
  uint32_t waiting = 0;  // voices whose parts wait for the rest of their group
  for (auto& [address, voice] : Voices) {
    if (voice.paused || voice.sync_paused) continue;
    if (!voice.is_stream && !voice.playing) continue;
    if (!VoiceMemoryPresent(voice)) continue;
    MixVoice(voice, parts[waiting], frames, heard);
    if (parts[waiting].bins != 0 && ++waiting == kGroup) {
      AddParts(bins, parts, waiting, frames);
      waiting = 0;
    }
  }
  AddParts(bins, parts, waiting, frames);
  // The effects of the game's effects image run on the mixed bins, as the
  // console's DSP runs them after its voice processor; they may write any bin.
  if (effects) {
    // Every bin row starts the effects silent or mixed: a bin the game wires
    // in during the pass reads silence, never an old pass.
    for (uint32_t b = 0; b < 32; ++b) bins.Row(b, frames);
    ProcessReverbRows(EffectRecords(), GuestAccess(), bins.sums.data(), frames);
  }
  for (uint32_t c = 0; c < 6; ++c) {
    const float* sums = bins.sums.data() + size_t(c) * frames;
    if (bins.touched & (1u << c))
      for (unsigned i = 0; i < frames; ++i) out[6 * size_t(i) + c] = sums[i];
    else
      for (unsigned i = 0; i < frames; ++i) out[6 * size_t(i) + c] = 0.0f;
  }
}

}  // namespace

void Mix(float* out, unsigned frames) {
  std::lock_guard<std::mutex> lock(DirectSoundLock);
  // The pass checks a voice's pages and then reads them; a game thread frees
  // or decommits guest memory only under the memory lock, so the pass holds
  // it throughout (about 50 us in 10 ms) and no checked page goes before it
  // has been read.
  HoldingGuestMemory([&] { MixPass(out, frames); });
}

}  // namespace audio
