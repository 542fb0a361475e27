#include "audio/gains.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/effects/effects.h"
#include "audio/float4.h"
#include "audio/output_state.h"

namespace audio {

std::array<float, 3> ListenerPosition{0, 0, 0};
std::array<float, 3> ListenerFront{0, 0, 1};
std::array<float, 3> ListenerTop{0, 1, 0};
std::array<float, 12> ListenerI3DL2{};
std::array<uint8_t, 32> MixBinHeadroom = [] {
  std::array<uint8_t, 32> h{};
  h.fill(1);
  h[31] = 0;
  return h;
}();

const uint8_t DefaultMixBins[6] = {0, 1, 2, 3, 4, 5};
const uint8_t InterauralDelays[61] = {0,  2,  3,  4,  4,  5,  6,  9,  10, 11, 12, 12, 13, 14, 17, 18,
                                      19, 20, 21, 21, 22, 23, 24, 25, 26, 28, 29, 29, 31, 30, 30, 31,
                                      30, 28, 27, 28, 27, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                      14, 13, 13, 12, 11, 8,  7,  6,  6,  3,  2,  2,  0};

bool IsReverbActive() { return IsReverbActive(EffectRecords()); }

namespace {

float WordGain(uint32_t word) { return MillibelGain(int32_t(word)); }

// The octant approximation of the angle of (a, b) from the a axis, in degrees.
float Octant(float along, float across) {
  const float a = std::fabs(along), b = std::fabs(across);
  if (a > b) return 45.0f * b / a;
  if (across == 0) return 0.0f;
  return 90.0f - 45.0f * a / b;
}

}  // namespace

void ComputeVoiceGains(VoiceGains& g, const Voice& voice) {
  g = VoiceGains{};
  if (voice.use_voice_data) {
    g.spatial = 1;
    g.direct = WordGain(voice.voice_data[0]) * WordGain(voice.voice_data[1]);
    g.front = WordGain(voice.voice_data[4]);
    g.back = 0;
    g.centre = WordGain(voice.voice_data[5]);
    g.room = WordGain(voice.voice_data[7]);
    g.azimuth = std::bit_cast<float>(voice.voice_data[9]);
    g.elevation = std::bit_cast<float>(voice.voice_data[10]);
    if (!std::isfinite(g.azimuth) || !std::isfinite(g.elevation)) g.azimuth = g.elevation = 0;
    return;
  }
  if (!voice.is_3d || voice.mode_3d == 2) return;
  g.spatial = 1;
  const bool relative = voice.mode_3d == 1;
  float p[3];
  for (int i = 0; i < 3; ++i) p[i] = relative ? voice.position[i] : voice.position[i] - ListenerPosition[i];
  const float dist = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);

  float a = 1.0f;
  if (!(dist <= voice.min_distance)) {
    const float d = std::min(voice.max_distance, dist);
    const auto& curve = voice.rolloff_curve;
    if (curve.empty()) {
      a = voice.min_distance / d;
    } else if (voice.min_distance < voice.max_distance) {
      const size_t n = curve.size();
      const float t = (d - voice.min_distance) / (voice.max_distance - voice.min_distance) * float(n);
      const size_t i = std::min<size_t>(t > 0 ? size_t(t) : 0, n - 1);
      const float prev = i == 0 ? 1.0f : curve[i - 1];
      a = prev + (curve[i] - prev) * (t - float(i));
    }
  }
  g.direct = MillibelGain(voice.i3dl2_direct) * a;
  // Without room roll-off the level is 0 for any distance (the logarithm
  // is only taken when it counts).
  const bool rolls = voice.i3dl2_room_rolloff != 0 || !(a > 0) || !std::isfinite(a);
  const double level = rolls ? std::trunc(std::log10(double(a)) * voice.i3dl2_room_rolloff * 2000.0) : 0.0;
  if (a == 0 || !std::isfinite(level) || level + voice.i3dl2_room < -2147483648.0 ||
      level + voice.i3dl2_room > 2147483647.0)
    g.room = 0;
  else
    g.room = MillibelGain(int32_t(level + voice.i3dl2_room));

  static constexpr std::array<float, 3> kFront{0, 0, 1}, kTop{0, 1, 0};
  const auto& f3 = relative ? kFront : ListenerFront;
  const auto& t3 = relative ? kTop : ListenerTop;
  const float r3[3] = {t3[1] * f3[2] - t3[2] * f3[1], t3[2] * f3[0] - t3[0] * f3[2], t3[0] * f3[1] - t3[1] * f3[0]};
  const float f = f3[0] * p[0] + f3[1] * p[1] + f3[2] * p[2];
  const float r = r3[0] * p[0] + r3[1] * p[1] + r3[2] * p[2];
  const float u = t3[0] * p[0] + t3[1] * p[1] + t3[2] * p[2];
  float az = Octant(f, r);
  if (f < 0) az = 180.0f - az;
  if (r < 0) az = -az;
  float el = Octant(std::hypot(f, r), u);
  if (u < 0) el = -el;
  // Positions and orientations are guest floats: a NaN or infinity leaves no
  // direction, so such a voice is placed straight ahead.
  if (!std::isfinite(az) || !std::isfinite(el)) az = el = 0;
  g.azimuth = az;
  g.elevation = el;

  if (IsOutputSurround()) {
    const float q = (1.0f - std::fabs(az) / 90.0f) * (1.0f - std::fabs(el) / 90.0f);
    float b = std::clamp(0.5f - q, 0.0f, 1.0f);
    if (dist < 0.5f) b = ((b - 0.5f) * dist + 1.0f) * 0.5f;
    g.front = std::sqrt(1.0f - b);
    g.back = std::sqrt(b);
    g.centre = g.front;
  } else {
    g.front = 1.0f;
    g.back = 0.0f;
    g.centre = 1.0f;
  }
  if (voice.mix_bin_count >= 5 && voice.mix_bins[4] == 2) {
    const int ia = int(std::fabs(az)), ie = int(std::fabs(el));
    if (ia <= 44 && ie <= 44) {
      const float c = std::cos(2 * ia * 0.017453292f) * std::cos(2 * ie * 0.017453292f);
      g.centre = 0.7071f * c * g.front;
      g.front = (1.0f - 0.5f * c * c) * g.front;
    } else {
      g.centre = 0;
    }
  }
}

void ComputeMixMatrix(MixMatrix& m, const Voice& voice, const VoiceGains& g) {
  std::memset(m, 0, sizeof(MixMatrix));
  const uint32_t n = std::min<uint32_t>(std::max<uint32_t>(voice.channels, 1), 8);
  const uint32_t pairs = (n - 1) / 2 + 1;
  const uint8_t* list = voice.mix_bin_count ? voice.mix_bins.data() : DefaultMixBins;
  const uint32_t count = voice.mix_bin_count ? voice.mix_bin_count : std::min<uint32_t>(2 * pairs, 6);
  const uint32_t k = pairs - 1 < count ? count / pairs : 1;
  const bool effects = IsReverbActive();
  for (uint32_t p = 0; p < pairs; ++p) {
    const uint32_t m2 = std::min<uint32_t>(voice.channels - 2 * p, 2);
    for (uint32_t j = p * k; j < std::min((p + 1) * k, count); ++j) {
      const uint8_t bin = list[j] & 0x1F;
      float gain = MillibelGain(voice.mix_bin_volumes[bin]) * voice.volume_gain * voice.headroom_gain;
      if (effects) gain /= float(1u << MixBinHeadroom[bin]);
      m[2 * p + (m2 == 2 ? j & 1 : 0)][bin] += gain;  // m2 is 1 or 2
    }
  }
  if (g.spatial) {
    // Each bin's factor: the direct path, but for the room (10), the
    // centre (2) and the front and back pairs (6, 7 and 8, 9). Built in
    // registers: scalar stores read back as vectors would stall.
    const float d = g.direct, c = d * g.centre, f = d * g.front, k = d * g.back;
    const Float4 first = {d, d, c, d}, second = {d, d, f, f}, third = {k, k, g.room, d}, rest = Splat4(d);
    for (uint32_t r = 0; r < n; ++r) {
      float* row = m[r];
      Store4(row, Load4(row) * first);
      Store4(row + 4, Load4(row + 4) * second);
      Store4(row + 8, Load4(row + 8) * third);
      for (int b = 12; b < 32; b += 4) Store4(row + b, Load4(row + b) * rest);
    }
    if (voice.channels == 1) {
      std::swap(m[0][6], m[8][6]);
      std::swap(m[0][8], m[8][8]);
      std::swap(m[0][7], m[9][7]);
      std::swap(m[0][9], m[9][9]);
    }
  }
  // Rows past the voice's channels hold no gain, but for the delayed copies
  // of a placed mono voice.
  const uint32_t rows = g.spatial && voice.channels == 1 ? 10 : n;
  if (!effects) {
    bool speakers = voice.mix_bin_count == 0;
    for (uint32_t j = 0; j < count && !speakers; ++j) speakers = list[j] < 10 && list[j] != 3;
    for (uint32_t r = 0; r < rows; ++r) {
      if (r >= n && r < 8) continue;
      float* row = m[r];
      if (speakers) {
        row[0] += row[6];
        row[1] += row[7];
        row[4] += row[8];
        row[5] += row[9];
        std::fill(row + 6, row + 32, 0.0f);
      } else {
        const float most = *std::max_element(row, row + 32);
        std::fill(row, row + 32, 0.0f);
        row[0] = row[1] = most;
      }
    }
  }
  for (uint32_t r = 0; r < rows; ++r)
    if (r < n || r >= 8) ZeroNonFinite(m + r, 1);
}

void ZeroNonFinite(float (*rows)[32], uint32_t count) {
  // x - x is 0 for a finite x and NaN otherwise; four cells at a time.
  float* cells = rows[0];
  for (uint32_t i = 0; i < 32 * count; i += 4) {
    const Float4 x = Load4(cells + i);
    Store4(cells + i, x - x == Splat4(0) ? x : Splat4(0));
  }
}

namespace {

// out[k] = the line's sample x samples behind frame k (line + 64 + k),
// interpolated, for a fixed delay x in 0 .. 62.
template <typename V>
[[gnu::always_inline]] inline void FixedTapIn(const float* line, float* __restrict out, uint32_t m, float x) {
  const uint32_t i = uint32_t(x);
  const float f = x - float(i);
  const float* at = line + 64 - i;
  V f4;
  SplatV(f4, f);
  uint32_t k = 0;
  for (; k + kLanes<V> <= m; k += kLanes<V>) {
    V a, b;
    LoadV(a, at + k);
    LoadV(b, at + k - 1);
    StoreV(out + k, V(a + (b - a) * f4));
  }
  for (; k < m; ++k) {
    const float* p = at + k;
    out[k] = p[0] + (p[-1] - p[0]) * f;
  }
}

void FixedTapNarrow(const float* line, float* out, uint32_t m, float x) { FixedTapIn<Float4>(line, out, m, x); }
WIDE_LOOP void FixedTapWide(const float* line, float* out, uint32_t m, float x) {
  FixedTapIn<Float8>(line, out, m, x);
}
void FixedTap(const float* line, float* out, uint32_t m, float x) {
  if (AUDIO_WIDE_LOOPS && WideLoops)
    FixedTapWide(line, out, m, x);
  else
    FixedTapNarrow(line, out, m, x);
}

}  // namespace

void InterauralBlock(Voice& voice, float* mono, float*& left, float*& right, uint32_t n, float delay, float step) {
  // The history, oldest first, right before the block's samples: every tap
  // is a plain read behind the current frame.
  float* line = mono - 64;
  const uint32_t h = voice.history_index % 64;
  std::memcpy(line, voice.history + h, (64 - h) * sizeof(float));
  std::memcpy(line + 64 - h, voice.history, h * sizeof(float));
  if (step == 0) {
    // A source that holds still: the same taps for every frame; a tap of
    // no delay reads each frame itself.
    if (delay > 0)
      FixedTap(line, left, n, std::min(delay, 62.0f));
    else
      left = mono;
    if (delay < 0)
      FixedTap(line, right, n, std::min(-delay, 62.0f));
    else
      right = mono;
  }
  for (uint32_t k = 0; k < n && step != 0; ++k) {
    const float d = delay + step * float(k + 1);
    // Taps reach at most 62 samples back, inside the history.
    const float xl = std::min(d > 0 ? d : 0.0f, 62.0f), xr = std::min(d < 0 ? -d : 0.0f, 62.0f);
    const uint32_t il = uint32_t(xl), ir = uint32_t(xr);
    const float* pl = line + 64 + k - il;
    const float* pr = line + 64 + k - ir;
    left[k] = pl[0] + (pl[-1] - pl[0]) * (xl - float(il));
    right[k] = pr[0] + (pr[-1] - pr[0]) * (xr - float(ir));
  }
  // The last 64 samples back into the ring, oldest at the advanced index.
  voice.history_index += n;
  const uint32_t e = voice.history_index % 64;
  std::memcpy(voice.history + e, line + n, (64 - e) * sizeof(float));
  std::memcpy(voice.history, line + n + 64 - e, e * sizeof(float));
}

float InterauralDelay(float azimuth) {
  const float a = std::fabs(azimuth);
  if (!(a <= 180.0f)) return 0.0f;
  const float d = InterauralDelays[int(a + 1.5f) / 3];
  return azimuth < 0 ? -d : d;
}

}  // namespace audio
