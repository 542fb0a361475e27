// The reverb network: its parameters from state words and from listener
// properties, and its impulse response against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/effects/reverb.h"
#include "tests/sample/effects_image_writer.h"

namespace audio {
namespace {

ReverbListener Listener(float decay_time, float diffusion = 100, float density = 100) {
  // Room, RoomHF, rolloff, DecayTime, DecayHFRatio, Reflections, ReflectionsDelay,
  // Reverb, ReverbDelay, Diffusion, Density, HFReference.
  return {0, 0, 0, decay_time, 1, 0, 0.02f, 0, 0.04f, diffusion, density, 5000};
}

ReverbState Running(const ReverbParameters& p) {
  const std::vector<uint8_t> zeros(ReverbStateBytes);
  ReverbState r;
  BuildReverbState(r, zeros.data());
  r.active = p;
  return r;
}

// The four outputs for an impulse at frame 0, `frames` long each.
std::vector<std::vector<float>> Impulse(ReverbState& r, uint32_t frames, float amplitude = 1) {
  std::vector<float> in(frames, 0.0f);
  in[0] = amplitude;
  std::vector<std::vector<float>> out(4, std::vector<float>(frames, 0.0f));
  float* const o[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
  RunReverb(r, in.data(), o, frames);
  return out;
}

TEST(ReverbParameters, ReadFromStateWords) {
  const auto s = test::StateBlock(ReverbStateBytes, {
      {0x118, 400 << 2}, {0x11C, 1000 << 2}, {0x12C, 96 << 2}, {0x130, 17 << 2}, {0x14C, 3 << 2},
      {0x150, 300 << 2}, {0x160, 9000 << 2}, {0x164, 0x400000}, {0x180, 0xC00000}, {0x184, 0x200000},
      {0x18C, 0x8000}, {0x19C, 0x10000}, {0x1AC, 0x600000}, {0x1B0, 0x200000}, {0x20C, 0x100000},
  });
  const ReverbParameters p = ReadReverbParameters(s.data());
  EXPECT_EQ(p.reflections_delay, 400u);
  EXPECT_EQ(p.reflection_taps[0], 1000u);
  // Late taps: fixed offsets from one base, on 4-sample steps.
  EXPECT_EQ(p.late_taps[0], 96u);
  EXPECT_EQ(p.late_taps[1], 156u);
  EXPECT_EQ(p.late_taps[2], 232u);
  EXPECT_EQ(p.late_taps[3], 328u);
  EXPECT_EQ(p.early_taps[0], 17u);
  EXPECT_EQ(p.early_taps[7], 3u);
  EXPECT_EQ(p.diffuser_delays[0], 300u);
  EXPECT_EQ(p.echo_delay, 9000u);
  EXPECT_FLOAT_EQ(p.late_input_gains[0], 0.5f);
  EXPECT_FLOAT_EQ(p.late_input_gains[7], -0.5f);
  EXPECT_FLOAT_EQ(p.echo_gain, 0.25f);
  EXPECT_FLOAT_EQ(p.diffuser_gains[0], 0.5f);
  EXPECT_FLOAT_EQ(p.late_gain, 1.0f);
  EXPECT_FLOAT_EQ(p.input_filter[0], 0.75f);
  EXPECT_FLOAT_EQ(p.input_filter[1], 0.25f);
  EXPECT_FLOAT_EQ(p.input_filter[2], 0.0f);
  EXPECT_FLOAT_EQ(p.echo_filters[0][0], 0.125f);
}

TEST(ReverbParameters, FromListener) {
  struct Case {
    float decay_time, density;
    uint32_t echo_delay;
  };
  // DecayTime 1.49 at full density: rt 2.45, size 0.97; DecayTime 0.1: rt
  // clamped to 1, size 0.118; long decays: size 1.
  for (const Case c : {Case{1.49f, 100, 23292}, Case{0.1f, 100, 2824}, Case{5.0f, 100, 24000}}) {
    const ReverbParameters p = ListenerReverbParameters(Listener(c.decay_time, 100, c.density));
    EXPECT_EQ(p.echo_delay, c.echo_delay) << c.decay_time;
    for (uint32_t tap : p.early_taps) EXPECT_GE(tap, 16u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_LT(p.diffuser_delays[i], ReverbLineLengths[4 + i] + 4);
  }
  ReverbListener l = Listener(2);
  ReverbParameters p = ListenerReverbParameters(l);
  EXPECT_EQ(p.reflections_delay, 480u);  // (0.02 s x 24000 + 1) & ~3
  EXPECT_EQ(p.reflection_taps[0], 580u);
  EXPECT_FLOAT_EQ(p.input_filter[0], 0.0f);
  EXPECT_FLOAT_EQ(p.input_filter[1], -1.0f);
  EXPECT_FLOAT_EQ(p.late_gain, 1.0f);
  l.room_hf = -100;
  p = ListenerReverbParameters(l);
  EXPECT_GT(p.input_filter[0], 0.0f);
  EXPECT_LT(p.input_filter[0], 1.0f);
  EXPECT_FLOAT_EQ(p.input_filter[1], 1.0f - p.input_filter[0]);
  // Without diffusion the late lines get no new input and the echoes invert.
  p = ListenerReverbParameters(Listener(2, 0));
  for (float g : p.late_input_gains) EXPECT_EQ(g, 0.0f);
  EXPECT_EQ(p.early_to_late_gain, 0.0f);
  EXPECT_EQ(p.echo_gain, -1.0f);
  // Wild values from the game stay defined and within the lines.
  l = {1e30f, -1e30f, 0, NAN, INFINITY, 1e30f, -5, 1e30f, NAN, 1e9f, -1e9f, 1e30f};
  p = ListenerReverbParameters(l);
  EXPECT_GE(p.reflections_delay, 16u);
  EXPECT_GE(p.echo_delay, 16u);
}

TEST(Reverb, SilentUntilTheInputPassesTheReflectionsDelay) {
  ReverbParameters p = ListenerReverbParameters(Listener(2));
  p.late_gain = 0;  // diffuser paths only: the earliest reflections
  ReverbState r = Running(p);
  const auto out = Impulse(r, 4000);
  const uint32_t first = 2 * std::min(p.reflections_delay, p.reflection_taps[0]);
  for (int i = 0; i < 4; ++i) {
    for (uint32_t k = 0; k < first; ++k) ASSERT_EQ(out[i][k], 0.0f) << i << " " << k;
    // The input low-pass with gain -1 halves and inverts the impulse; each
    // network output is held for two frames.
    EXPECT_NEAR(out[i][first], -0.5f * p.diffuser_gains[i], 1e-6f) << i;
    EXPECT_EQ(out[i][first + 1], out[i][first]);
  }
}

// Energy decay of output 0 fitted between two times: the decay time in
// seconds for 60 dB.
double MeasuredDecay(const std::vector<float>& out, double from_s, double to_s) {
  const uint32_t window = 2400;  // 50 ms at 48 kHz
  std::vector<double> t, db;
  for (uint32_t at = uint32_t(from_s * 48000); at + window <= uint32_t(to_s * 48000); at += window) {
    double e = 0;
    for (uint32_t k = at; k < at + window; ++k) e += double(out[k]) * out[k];
    t.push_back((at + window / 2) / 48000.0);
    db.push_back(10 * std::log10(e / window + 1e-30));
  }
  double mt = 0, md = 0;
  for (size_t i = 0; i < t.size(); ++i) mt += t[i], md += db[i];
  mt /= double(t.size());
  md /= double(t.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < t.size(); ++i) num += (t[i] - mt) * (db[i] - md), den += (t[i] - mt) * (t[i] - mt);
  return -60.0 / (num / den);
}

TEST(Reverb, TailDecaysAtTheDecayTime) {
  for (const float decay : {1.0f, 2.5f}) {
    ReverbState r = Running(ListenerReverbParameters(Listener(decay)));
    const auto out = Impulse(r, uint32_t(decay * 48000));
    const double measured = MeasuredDecay(out[0], 0.2 * decay, 0.9 * decay);
    EXPECT_NEAR(measured, decay, 0.2 * decay) << decay;
  }
}

TEST(Reverb, ParameterChangeFadesOutSwitchesAndFadesIn) {
  const ReverbParameters first = ListenerReverbParameters(Listener(2));
  ReverbParameters second = ListenerReverbParameters(Listener(1));
  ReverbState r = Running(first);
  std::vector<float> in(2000, 0.25f), o0(2000), o1(2000), o2(2000), o3(2000);
  float* const out[4] = {o0.data(), o1.data(), o2.data(), o3.data()};
  RunReverb(r, in.data(), out, 2000);
  ASSERT_NE(r.outputs[0], 0.0f);
  ApplyReverbParameters(r, second);
  EXPECT_TRUE(r.has_pending);
  // 128 network steps of 1/128 each: 256 output frames to silence.
  RunReverb(r, in.data(), out, 254);
  EXPECT_TRUE(r.has_pending);
  EXPECT_GT(r.fade, 0.0f);
  RunReverb(r, in.data(), out, 2);
  EXPECT_FALSE(r.has_pending);
  EXPECT_EQ(r.fade, 0.0f);
  EXPECT_EQ(r.outputs[0], 0.0f);
  EXPECT_EQ(r.active.echo_delay, second.echo_delay);
  RunReverb(r, in.data(), out, 256);
  EXPECT_EQ(r.fade, 1.0f);
  // A change before the first has switched replaces the pending block.
  ApplyReverbParameters(r, first);
  RunReverb(r, in.data(), out, 100);
  ApplyReverbParameters(r, second);
  RunReverb(r, in.data(), out, 200);
  EXPECT_EQ(r.active.echo_delay, second.echo_delay);
}

// Calls of one frame run the network step by step; longer calls run it in
// blocks of steps where the delays allow. Both give the same samples (up to
// float rounding), across parameter changes and for calls of any length.
TEST(Reverb, BlocksOfStepsMatchStepByStep) {
  ReverbParameters short_delays = ListenerReverbParameters(Listener(0.1f));
  short_delays.diffuser_delays[1] = 6;  // blocks of four steps
  short_delays.early_taps[4] = 0;       // the whole line
  short_delays.echo_delay = 30000;      // beyond the line: modulo its length
  struct Case {
    const char* name;
    ReverbParameters parameters;
    uint32_t call;  // frames per call of the block-wise run
  };
  const Case cases[] = {
      {"hall in DSP blocks", ListenerReverbParameters({-1000, -100, 0, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 100,
                                                       100, 5000}),
       32},
      {"long decay in mix passes", ListenerReverbParameters(Listener(5, 50, 30)), 480},
      {"short delays, odd calls", short_delays, 37},
  };
  for (const Case& c : cases) {
    ReverbState blocks = Running(c.parameters), steps = Running(c.parameters);
    constexpr uint32_t Frames = 24000;
    std::vector<float> in(Frames);
    uint32_t seed = 5;
    for (float& v : in) v = float(int32_t(seed = seed * 1664525 + 1013904223) >> 8) * 0x1p-23f;
    std::vector<float> a(4 * Frames), b(4 * Frames);
    const ReverbParameters next = ListenerReverbParameters(Listener(2, 80, 60));
    for (uint32_t k = 0; k < Frames;) {
      // A parameter change part way: the fade out, the switch and the fade in.
      if (k == 6016) {
        ApplyReverbParameters(blocks, next);
        ApplyReverbParameters(steps, next);
      }
      const uint32_t n = std::min(c.call, Frames - k);
      float* const oa[4] = {&a[k], &a[Frames + k], &a[2 * Frames + k], &a[3 * Frames + k]};
      RunReverb(blocks, &in[k], oa, n);
      for (uint32_t j = k; j < k + n; ++j) {
        float* const ob[4] = {&b[j], &b[Frames + j], &b[2 * Frames + j], &b[3 * Frames + j]};
        RunReverb(steps, &in[j], ob, 1);
      }
      k += n;
    }
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << c.name << " sample " << i;
    EXPECT_EQ(blocks.fade, steps.fade) << c.name;
  }
}

}  // namespace
}  // namespace audio
