#include "audio/effects/reverb.h"

#include <algorithm>
#include <cmath>

#include "audio/effects/dsp_words.h"
#include "audio/float4.h"

namespace audio {
namespace {

constexpr float Denormal = 1e-20f;
constexpr float FadeStep = 1.0f / 128.0f;
constexpr double Rate = 24000.0;
constexpr double Pi = 3.14159265358979323846;

// Truncation toward zero that stays defined for any float the game passes.
int64_t Trunc(double v) {
  if (!(v == v)) return 0;
  if (v > 2147483647.0) return 2147483647;
  if (v < -2147483648.0) return -2147483648LL;
  return int64_t(v);
}

// Every delay the listener path makes is at least 16 samples.
uint32_t Max16(int64_t v) { return v > 16 ? uint32_t(std::min<int64_t>(v, 0x3FFFFF)) : 16; }

int64_t Quad(int64_t v) { return v & ~int64_t(3); }

double Level(double millibels) { return std::pow(10.0, millibels / 2000.0); }

// The pole of a one-pole low-pass that attenuates by the power ratio g at w.
double PoleFor(double g, double w) {
  const double c = std::cos(w);
  const double root = std::sqrt(std::max(0.0, (1 - c) * 2 * g - (1 - c * c) * g * g));
  return (1 - g * c - root) / (1 - g);
}

// The filter of a line whose one pass lasts `seconds`, decaying over dt with
// the high frequencies decaying hf times as fast.
OnePole DecayFilter(double seconds, double dt, double hf, double hf_reference) {
  const double x = seconds / dt * -6000.0;
  const double xh = hf < 1 ? x / hf : x;
  const int64_t m = Trunc(x);
  if (m <= -10000) return {0, 0, 0};
  const int64_t mh = Trunc(xh) - m;
  if (mh >= 0) return {0, m == 0 ? -1.0f : float(Level(double(m))), 0};
  const double a = PoleFor(std::pow(10.0, double(mh) / 1000.0), 2 * Pi * hf_reference / Rate);
  return {float(a), float(Level(double(m)) * (1 - a)), 0};
}

OnePole ReadFilter(const uint8_t* state, uint32_t offset) {
  return {DspFraction(StateWord(state, offset)), DspFraction(StateWord(state, offset + 4)), 0};
}

// (The constant is added to the input's term, off the recursion's path.)
float Step(OnePole& f, float input) {
  f[2] = f[0] * f[2] + (input * f[1] + Denormal);
  return f[2];
}

// One network step at 24 kHz; returns nothing, fills reverb.outputs.
void NetworkStep(ReverbState& r) {
  if (r.has_pending) {
    r.fade -= FadeStep;
    if (r.fade <= 0) {
      r.active = r.pending;
      r.has_pending = false;
      r.fade = 0;
    }
  } else {
    r.fade = std::min(r.fade + FadeStep, 1.0f);
  }
  ReverbParameters& p = r.active;
  auto& L = r.lines;
  // Every tap is read before any line is written in this step.
  const float a0 = L[0].Tap(p.reflections_delay);
  float d[4], f[4], t[4];
  static constexpr float k[4] = {-0.4f, 0.4f, -0.4f, -0.4f};
  for (int i = 0; i < 4; ++i) {
    d[i] = a0 + L[0].Tap(p.reflection_taps[i]) + k[i] * L[4 + i].Tap(p.diffuser_delays[i]);
    f[i] = L[8 + i].Tap(0);
    t[i] = L[0].Tap(p.late_taps[i]);
  }
  const auto& e = p.early_taps;
  const float e0 = L[0].Tap(e[0]), e1 = L[0].Tap(e[1]), e2 = L[1].Tap(e[2]), e3 = L[1].Tap(e[3]);
  const float e4 = L[2].Tap(e[4]), e5 = L[2].Tap(e[5]), e6 = L[3].Tap(e[6]), e7 = L[3].Tap(e[7]);
  const float x12 = L[12].Tap(p.echo_delay), x13 = L[13].Tap(p.echo_delay);

  const auto& G = p.late_input_gains;
  const float w[4] = {f[0] + t[0] * G[0] + t[1] * G[1], f[1] + t[2] * G[2] + t[3] * G[3],
                      f[2] + t[0] * G[4] + t[1] * G[5], f[3] + t[2] * G[6] + t[3] * G[7]};
  const float el = e1 + e2 + e4 + e7, er = e0 + e3 + e5 + e6;
  const float early = p.early_to_late_gain * (el + er);
  const float h = -0.5f * (w[0] + w[1] + w[2] + w[3]);
  for (int i = 0; i < 4; ++i) {
    L[4 + i].Write(d[i]);
    L[8 + i].Write(Step(p.late_filters[i], early + h + w[i]));
  }
  L[0].Write(p.input_filter[2]);
  L[1].Write(Step(p.early_filters[0], e1));
  L[2].Write(Step(p.early_filters[1], e3));
  L[3].Write(Step(p.early_filters[2], e5));
  const float ol = p.echo_gain * el + x12, orr = p.echo_gain * er + x13;
  L[12].Write(Step(p.echo_filters[0], ol));
  L[13].Write(Step(p.echo_filters[1], orr));
  const float g = p.late_gain;
  for (int i = 0; i < 4; ++i)
    r.outputs[i] = r.fade * (g * 0.5f * (i < 2 ? ol : orr) + p.diffuser_gains[i] * d[i] + g * w[i]);
}

// The network a block of steps at a time, with the same sums as step by
// step. A step reads every tap before it writes any line; a block of B steps
// can read all its taps first when no tap reaches back fewer than B steps
// (no read meets a sample written in the same block), so B is at most the
// shortest reach. The taps' sums run four steps at a time, and the nine
// one-pole filters side by side in vector lanes; only their recursions and
// the input low-pass go step by step.
constexpr uint32_t MaxBlockSteps = DelayLineMirror;

// How far back a tap reads: 1 .. the line's length (a delay of 0 or of the
// length reads the oldest sample).
uint32_t Reach(uint32_t d, uint32_t n) {
  if (d >= n) d %= n;
  return d ? d : n;
}

// The taps of a step by name: a0, reflections, diffusers, late feedback, late
// inputs, early reflections, echoes; and the line each reads.
enum : uint32_t { A0 = 0, R0 = 1, D0 = 5, F0 = 9, T0 = 13, E0 = 17, X12 = 25, X13 = 26, TapCount = 27 };
constexpr uint8_t TapLines[TapCount] = {0, 0, 0, 0, 0, 4, 5, 6, 7, 8, 9, 10, 11, 0,
                                        0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 12, 13};

// A block of writes went straight to the line from its position on (into the
// mirror where it runs past the end): the wrapped part goes to the line's
// start, the start's part to the mirror.
void Commit(DelayLine& line, uint32_t n, uint32_t steps) {
  float* s = line.samples.data();
  const uint32_t from = line.position, to = from + steps;
  if (to > n) std::copy(s + n, s + to, s);
  if (from < DelayLineMirror) std::copy(s + from, s + std::min(to, DelayLineMirror), s + n + from);
  line.position = to >= n ? to - n : to;
}

// Rows a, b, c, d of a 4 x 4 block become its columns.
void Transpose(Float4& a, Float4& b, Float4& c, Float4& d) {
  const Float4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5), ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Float4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5), cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

// Runs up to `most` steps (2 frames each) as one block when at least four
// can; returns the steps run (0: none, the caller goes frame by frame).
uint32_t RunBlock(ReverbState& r, const float* in, float* const out[4], uint32_t at, uint32_t most) {
  if (most < 4) return 0;
  ReverbParameters& p = r.active;
  auto& L = r.lines;
  // Each tap's samples for the block are contiguous (the lines' mirrors).
  uint32_t steps = std::min(most, MaxBlockSteps);
  const float* tap[TapCount];
  const auto reach = [&](uint32_t t, uint32_t delay) {
    const DelayLine& line = L[TapLines[t]];
    const uint32_t n = ReverbLineLengths[TapLines[t]], e = Reach(delay, n), position = line.position;
    steps = std::min(steps, e);
    tap[t] = line.samples.data() + (position >= e ? position - e : position + n - e);
  };
  reach(A0, p.reflections_delay);
  for (uint32_t i = 0; i < 4; ++i) {
    reach(R0 + i, p.reflection_taps[i]);
    reach(D0 + i, p.diffuser_delays[i]);
    reach(F0 + i, 0);
    reach(T0 + i, p.late_taps[i]);
  }
  for (uint32_t i = 0; i < 8; ++i) reach(E0 + i, p.early_taps[i]);
  reach(X12, p.echo_delay);
  reach(X13, p.echo_delay);
  steps &= ~3u;
  if (steps == 0) return 0;

  float* written[ReverbLineCount];
  for (uint32_t l = 0; l < ReverbLineCount; ++l) written[l] = L[l].samples.data() + L[l].position;

  // The sums of every step, four steps at a time: the diffusers' new samples
  // (straight to their lines: a tap reads a place before the block writes
  // it), the outputs before the fade, and the filters' inputs, turned to one
  // vector a step: late filters 0-3 in one, early filters 0-2 and echo
  // filter 0 in another, echo filter 1 alone.
  alignas(16) float outputs[4][MaxBlockSteps], echo1_in[MaxBlockSteps];
  Float4 late_in[MaxBlockSteps], mixed_in[MaxBlockSteps];
  static constexpr float k[4] = {-0.4f, 0.4f, -0.4f, -0.4f};
  const auto& G = p.late_input_gains;
  const Float4 g = Splat4(p.late_gain), half_g = Splat4(p.late_gain * 0.5f), echo_gain = Splat4(p.echo_gain);
  const Float4 late_gain = {p.late_filters[0][1], p.late_filters[1][1], p.late_filters[2][1], p.late_filters[3][1]};
  for (uint32_t c = 0; c < steps; c += 4) {
    const auto T = [&](uint32_t t) { return Load4(tap[t] + c); };
    const Float4 a0 = T(A0);
    Float4 d[4];
    for (uint32_t i = 0; i < 4; ++i) d[i] = (a0 + T(R0 + i)) + Splat4(k[i]) * T(D0 + i);
    const Float4 t0 = T(T0), t1 = T(T0 + 1), t2 = T(T0 + 2), t3 = T(T0 + 3);
    const Float4 w[4] = {(T(F0) + t0 * G[0]) + t1 * G[1], (T(F0 + 1) + t2 * G[2]) + t3 * G[3],
                         (T(F0 + 2) + t0 * G[4]) + t1 * G[5], (T(F0 + 3) + t2 * G[6]) + t3 * G[7]};
    const Float4 e1 = T(E0 + 1), e3 = T(E0 + 3), e5 = T(E0 + 5);
    const Float4 el = ((e1 + T(E0 + 2)) + T(E0 + 4)) + T(E0 + 7);
    const Float4 er = ((T(E0) + e3) + e5) + T(E0 + 6);
    const Float4 early = Splat4(p.early_to_late_gain) * (el + er);
    const Float4 h = Splat4(-0.5f) * (((w[0] + w[1]) + w[2]) + w[3]);
    const Float4 ol = echo_gain * el + T(X12), orr = echo_gain * er + T(X13);
    Float4 late[4];
    for (uint32_t i = 0; i < 4; ++i) {
      Store4(written[4 + i] + c, d[i]);
      late[i] = (early + h) + w[i];
      Store4(outputs[i] + c, (half_g * (i < 2 ? ol : orr) + Splat4(p.diffuser_gains[i]) * d[i]) + g * w[i]);
    }
    Transpose(late[0], late[1], late[2], late[3]);
    Float4 e1i = e1, e3i = e3, e5i = e5, oli = ol;
    Transpose(e1i, e3i, e5i, oli);
    const Float4 mixed_gain = {p.early_filters[0][1], p.early_filters[1][1], p.early_filters[2][1],
                               p.echo_filters[0][1]};
    const Float4 step_late[4] = {late[0], late[1], late[2], late[3]}, step_mixed[4] = {e1i, e3i, e5i, oli};
    for (uint32_t j = 0; j < 4; ++j) {
      late_in[c + j] = step_late[j] * late_gain + Denormal;
      mixed_in[c + j] = step_mixed[j] * mixed_gain + Denormal;
    }
    Store4(echo1_in + c, orr * p.echo_filters[1][1] + Denormal);
  }

  // The recursions. The input low-pass runs at the output rate and the input
  // line takes its value at each step's first frame; its two frames of a
  // step fold into one turn, x(2j) = a^2 x(2j - 2) + (a c(2j - 1) + c(2j)),
  // with c the input's terms, worked out first.
  const float a = p.input_filter[0], a2 = a * a, half_gain = 0.5f * p.input_filter[1];
  float even[MaxBlockSteps], odd[MaxBlockSteps];
  for (uint32_t c = 0; c < steps; c += 4) {
    const Float4 f0 = Load4(in + 2 * c), f1 = Load4(in + 2 * c + 4);
    Store4(even + c, __builtin_shufflevector(f0, f1, 0, 2, 4, 6) * half_gain + Denormal);
    Store4(odd + c, __builtin_shufflevector(f0, f1, 1, 3, 5, 7) * half_gain + Denormal);
  }
  Float4 late_y = {p.late_filters[0][2], p.late_filters[1][2], p.late_filters[2][2], p.late_filters[3][2]};
  Float4 mixed_y = {p.early_filters[0][2], p.early_filters[1][2], p.early_filters[2][2], p.echo_filters[0][2]};
  float echo1_y = p.echo_filters[1][2];
  const Float4 late_pole = {p.late_filters[0][0], p.late_filters[1][0], p.late_filters[2][0], p.late_filters[3][0]};
  const Float4 mixed_pole = {p.early_filters[0][0], p.early_filters[1][0], p.early_filters[2][0],
                             p.echo_filters[0][0]};
  const float echo1_pole = p.echo_filters[1][0];
  float* const line0 = written[0];
  float* const line13 = written[13];
  float x = a * p.input_filter[2] + even[0];
  for (uint32_t j = 0; j < steps; ++j) {
    if (j) x = a2 * x + (a * odd[j - 1] + even[j]);
    line0[j] = x;
    late_y = late_pole * late_y + late_in[j];
    late_in[j] = late_y;
    mixed_y = mixed_pole * mixed_y + mixed_in[j];
    mixed_in[j] = mixed_y;
    echo1_y = echo1_pole * echo1_y + echo1_in[j];
    line13[j] = echo1_y;
  }
  p.input_filter[2] = a * x + odd[steps - 1];
  for (uint32_t i = 0; i < 4; ++i) p.late_filters[i][2] = late_y[i];
  for (uint32_t i = 0; i < 3; ++i) p.early_filters[i][2] = mixed_y[i];
  p.echo_filters[0][2] = mixed_y[3];
  p.echo_filters[1][2] = echo1_y;
  // The filters' values, one vector a step, back to one run a line.
  for (uint32_t c = 0; c < steps; c += 4) {
    Float4 r0 = late_in[c], r1 = late_in[c + 1], r2 = late_in[c + 2], r3 = late_in[c + 3];
    Transpose(r0, r1, r2, r3);
    Store4(written[8] + c, r0);
    Store4(written[9] + c, r1);
    Store4(written[10] + c, r2);
    Store4(written[11] + c, r3);
    r0 = mixed_in[c], r1 = mixed_in[c + 1], r2 = mixed_in[c + 2], r3 = mixed_in[c + 3];
    Transpose(r0, r1, r2, r3);
    Store4(written[1] + c, r0);
    Store4(written[2] + c, r1);
    Store4(written[3] + c, r2);
    Store4(written[12] + c, r3);
  }
  for (uint32_t l = 0; l < ReverbLineCount; ++l) Commit(L[l], ReverbLineLengths[l], steps);

  // Each step's outputs, faded in, held for two frames.
  if (r.fade < 1.0f) {
    float fades[MaxBlockSteps];
    for (uint32_t j = 0; j < steps; ++j) fades[j] = r.fade = std::min(r.fade + FadeStep, 1.0f);
    for (uint32_t i = 0; i < 4; ++i)
      for (uint32_t j = 0; j < steps; ++j) outputs[i][j] *= fades[j];
  }
  for (uint32_t i = 0; i < 4; ++i) {
    float* o = out[i] + at;
    for (uint32_t c = 0; c < steps; c += 4) {
      const Float4 v = Load4(outputs[i] + c);
      const Float4 lo = __builtin_shufflevector(v, v, 0, 0, 1, 1), hi = __builtin_shufflevector(v, v, 2, 2, 3, 3);
      Store4(o + 2 * c, ClampSamples4(Load4(o + 2 * c) + lo));
      Store4(o + 2 * c + 4, ClampSamples4(Load4(o + 2 * c + 4) + hi));
    }
    r.outputs[i] = outputs[i][steps - 1];
  }
  return steps;
}

}  // namespace

ReverbParameters ReadReverbParameters(const uint8_t* s) {
  ReverbParameters p;
  auto d = [&](uint32_t off) { return DspDelay(StateWord(s, off)); };
  auto q = [&](uint32_t off) { return DspFraction(StateWord(s, off)); };
  p.reflections_delay = d(0x118);
  const uint32_t b = d(0x12C);
  static constexpr uint32_t late_offsets[4] = {3, 61, 137, 235};
  for (uint32_t i = 0; i < 4; ++i) {
    p.reflection_taps[i] = d(0x11C + 4 * i);
    p.late_taps[i] = (b + late_offsets[i]) & 0x7FFFFC;
    p.diffuser_delays[i] = d(0x150 + 4 * i);
    p.diffuser_gains[i] = DspGain(StateWord(s, 0x18C + 4 * i));
    p.late_filters[i] = ReadFilter(s, 0x1DC + 12 * i);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    p.early_taps[i] = d(0x130 + 4 * i);
    p.late_input_gains[i] = q(0x164 + 4 * i);
  }
  p.echo_delay = d(0x160);
  p.late_gain = DspGain(StateWord(s, 0x19C));
  p.echo_gain = q(0x184);
  p.early_to_late_gain = q(0x188);
  p.input_filter = ReadFilter(s, 0x1AC);
  for (uint32_t i = 0; i < 3; ++i) p.early_filters[i] = ReadFilter(s, 0x1B8 + 12 * i);
  for (uint32_t i = 0; i < 2; ++i) p.echo_filters[i] = ReadFilter(s, 0x20C + 12 * i);
  return p;
}

void BuildReverbState(ReverbState& reverb, const uint8_t* state) {
  for (uint32_t i = 0; i < ReverbLineCount; ++i) {
    reverb.lines[i].samples.assign(ReverbLineLengths[i] + DelayLineMirror, 0.0f);
    reverb.lines[i].position = 0;
  }
  reverb.active = ReadReverbParameters(state);
  reverb.pending = {};
  reverb.has_pending = false;
  reverb.fade = 1.0f;
  reverb.outputs = {};
  reverb.counter = 0;
  reverb.enabled = true;
}

void RunReverb(ReverbState& reverb, const float* in, float* const out[4], uint32_t n) {
  if (!reverb.enabled) return;
  for (uint32_t k = 0; k < n;) {
    // Whole blocks of steps where they can run, else a frame at a time.
    if (!reverb.has_pending && (reverb.counter & 1) == 0) {
      const uint32_t steps = RunBlock(reverb, in + k, out, k, (n - k) / 2);
      if (steps) {
        k += 2 * steps;
        reverb.counter += 2 * steps;
        continue;
      }
    }
    OnePole& input = reverb.active.input_filter;
    input[2] = input[0] * input[2] + (in[k] * 0.5f * input[1] + Denormal);
    // The network runs at half the output rate and holds its outputs.
    if ((reverb.counter++ & 1) == 0) NetworkStep(reverb);
    for (int i = 0; i < 4; ++i) out[i][k] = ClampSample(out[i][k] + reverb.outputs[i]);
    ++k;
  }
}

ReverbParameters ListenerReverbParameters(const ReverbListener& listener) {
  // The game's values are used as they stand, except that a value that is not
  // a number or infinite counts as 0: it would otherwise stay in the lines.
  ReverbListener l = listener;
  for (float* v : {&l.room, &l.room_hf, &l.room_rolloff_factor, &l.decay_time, &l.decay_hf_ratio, &l.reflections,
                   &l.reflections_delay, &l.reverb, &l.reverb_delay, &l.diffusion, &l.density, &l.hf_reference})
    if (!std::isfinite(*v)) *v = 0;
  ReverbParameters p;
  const double dt = std::max(0.1, double(l.decay_time));
  const double hf = std::max(0.1, double(l.decay_hf_ratio));
  double rt = (dt - 1) * (2 - 0.01 * double(l.density)) * 5;
  rt = rt > 60 ? 60 : std::max(rt, 1.0);
  const double s = rt >= 2.5 ? 1.0 : (rt - 0.8) * 0.5882353;
  const double dd = std::clamp(double(l.diffusion) * 0.01, 0.0, 1.0);
  const double hf_reference = double(l.hf_reference);

  if (Trunc(l.room_hf) < 0) {
    const double a = PoleFor(std::pow(10.0, double(l.room_hf) / 1000.0), 2 * Pi * hf_reference / 48000.0);
    p.input_filter = {float(a), float(1 - a), 0};
  } else {
    p.input_filter = {0, -1, 0};
  }

  const int64_t rd = Trunc(double(l.reflections_delay) * Rate) + 1;
  const int64_t rv = Trunc(double(l.reverb_delay) * Rate);
  p.reflections_delay = Max16(Quad(rd));
  p.late_gain = float(Level(double(l.reverb) + double(l.room)));

  static constexpr double gains[4] = {0.57, 0.52, 0.54, 0.6};
  static constexpr double reflection[4] = {0.1052, 0.0673, 0.1737, 0.2404};
  static constexpr int64_t late[4] = {0, 58, 134, 232};
  static constexpr double diffuser_scale[4] = {0.2469, 0.2209, 0.2311, 0.2608};
  static constexpr double diffuser_base[4] = {0.003651, 0.003515, 0.003673, 0.003946};
  static constexpr double early_a[4] = {0.040023, 0.288186, 0.603764, 0.851905};
  static constexpr double early_b[4] = {0.021224, 0.37542, 0.623583, 0.759229};
  const double reflections_level = Level(double(l.reflections) + double(l.room));
  int64_t prev = 0;
  for (int i = 0; i < 4; ++i) {
    p.diffuser_gains[i] = float(reflections_level * gains[i]);
    p.reflection_taps[i] = Max16(Quad(Quad(Trunc(reflection[i] * double(rv)) + 1) + rd));
    p.late_taps[i] = Max16(Quad(late[i] + (rd | 3) + Quad(rv + 1)));
    const int64_t diffuser =
        Quad(Trunc((double(l.reverb_delay) * diffuser_scale[i] + diffuser_base[i]) * Rate) + 1);
    p.diffuser_delays[i] = Max16(Quad(std::min<int64_t>(diffuser, ReverbLineLengths[4 + i] - 1) + 3));
    p.late_filters[i] = DecayFilter(ReverbLineLengths[8 + i] / Rate, dt, hf, hf_reference);

    const int64_t ta = Trunc(early_a[i] * s * Rate) + 1;
    const int64_t a = Quad(ta);
    const int64_t b = Quad(Trunc(early_b[i] * s * Rate) + 1);
    const int64_t span = std::max(a, b) - prev;
    if (span >= 6000) {
      const double scale = 5999.0 / double(span);
      p.early_taps[2 * i] = Max16(Quad(Trunc(double(a - prev) * scale) + 1));
      p.early_taps[2 * i + 1] = Max16(Quad(Trunc(double(b - prev) * scale) + 1));
    } else {
      p.early_taps[2 * i] = Max16(Quad(ta - prev));
      p.early_taps[2 * i + 1] = Max16(Quad(b - prev + 3));
    }
    prev = b;
  }

  const int64_t big_s = Trunc(s * Rate);
  p.echo_delay = Max16(Quad(std::min<int64_t>(Quad(big_s + 1), 23999) + 3));
  const OnePole early = DecayFilter(double(big_s >> 2) / Rate, dt, hf, hf_reference);
  p.early_filters = {early, early, early};
  const OnePole echo = DecayFilter(double(big_s) / Rate, dt, hf, hf_reference);
  p.echo_filters = {echo, echo};

  const float fd = float(dd);
  p.late_input_gains = {fd, -fd, -fd, fd, fd, fd, -fd, -fd};
  p.echo_gain = dd > 0 ? float(1 - dd) : -1.0f;
  p.early_to_late_gain = float(0.2 * dd);
  return p;
}

void ApplyReverbParameters(ReverbState& reverb, const ReverbParameters& parameters) {
  if (reverb.enabled) {
    reverb.pending = parameters;
    reverb.has_pending = true;
  } else {
    reverb.active = parameters;
  }
  reverb.enabled = true;
}

}  // namespace audio
