// The reverb network alone, and the whole effects pass (gain, mixer, filter,
// crosstalk and reverb on the mixer's bin rows in 480-frame passes), each
// over a second of sound beside a plain copy of the same samples as
// reference.
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/effects/effect_processing.h"
#include "audio/effects/reverb.h"
#include "tests/sample/effects_image_writer.h"
#include "audio/effects/tests/test_guest.h"
#include "tests/support/bench_timing.h"

// Feeds seeded noise through RunReverb in 32-frame blocks, then through a chain of five effect
// records that pass blocks to one another, timing both with bench::Time. The records are filled in
// by hand, so no effects image is analysed, and the reverb record reuses the parameters worked out
// for the first measurement. Log has an empty body here, so messages sent to it go nowhere.
void Log(int, const char*, ...) {}

int main() {
  constexpr uint32_t Frames = 48000;
  constexpr uint32_t Block = 32;
  std::vector<float> in(Frames), out(4 * Frames);
  uint32_t seed = 1;
  // The unsigned seed wraps, and the signed shift leaves 24 bits, so samples lie from -0.5 to just
  // under 0.5. The first seed is 1015568748, which shifts to 3967065 and gives about 0.236.
  for (float& v : in) v = float(int32_t(seed = seed * 1664525 + 1013904223) >> 8) * 0x1p-24f;

  audio::ReverbState reverb;
  const std::vector<uint8_t> zeros(audio::ReverbStateBytes);
  audio::BuildReverbState(reverb, zeros.data());
  reverb.active = audio::ListenerReverbParameters({-1000, -100, 0, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 100, 100,
                                                   5000});
  const double reverb_s = bench::Time([&] {
    for (uint32_t f = 0; f < Frames; f += Block) {
      float* const o[4] = {&out[f], &out[Frames + f], &out[2 * Frames + f], &out[3 * Frames + f]};
      audio::RunReverb(reverb, &in[f], o, Block);
    }
  });
  const double copy_s = bench::Time([&] {
    for (uint32_t f = 0; f < Frames; f += Block)
      for (int i = 0; i < 4; ++i) std::memcpy(&out[i * Frames + f], &in[f], Block * sizeof(float));
  });

  // The effects pass: state blocks in guest memory, 32 mix bin rows of noise
  // (bin-major, as the mixer hands them over).
  audio::test::TestGuest guest;
  audio::Effects effects;
  auto add = [&](uint32_t kind, const std::vector<std::pair<uint32_t, uint32_t>>& words) {
    const auto block = audio::test::StateBlock(audio::EffectStateBytes(kind), words);
    audio::EffectRecord r;
    r.kind = kind;
    r.state = guest.Place(block.data(), uint32_t(block.size()));
    if (kind == audio::EffectReverb) {
      audio::BuildReverbState(r.reverb, block.data());
      r.reverb.active = reverb.active;
      r.has_reverb = true;
    }
    effects.records.push_back(std::move(r));
  };
  // Word 0x400000 is the fraction 0.5, so bin 0 at half level goes to the kept block 0x100, which
  // the mixer below takes as its first input.
  add(audio::EffectGain, {{0x10, 2}, {0x14, 0x1400}, {0x18, 0x100}, {0x38, 1}, {0x3C, 0x400000}});
  add(audio::EffectMixer, {{0x10, 2}, {0x14, 0x100}, {0x18, 0x1420}, {0x1C, 0x1440}, {0x20, 0x400000}});
  add(audio::EffectFilter, {{0x14, 0x1440}, {0x18, 0x1460}, {0x1C, 0x300000}, {0x28, 0x200000}});
  add(audio::EffectReverb, {{0x14, 0x1400}, {0x1C, 0x1400}, {0x20, 0x1420}, {0x24, 0x1440}, {0x28, 0x1460}});
  add(audio::EffectCrosstalk, {{0x10, 2}, {0x14, 0x1400}, {0x18, 0x1420}, {0x1C, 0x1440}, {0x20, 0x1460},
                               {0x24, 0x1400}, {0x28, 0x1420}, {0x2C, 0x1440}, {0x30, 0x1460}});
  // Fifteen DSP blocks a pass, 100 passes in all.
  constexpr uint32_t Pass = 480;
  std::vector<float> bins(Pass * 32), pass(Pass * 32);
  for (size_t i = 0; i < bins.size(); ++i) bins[i] = in[i] * 0.5f;
  const double effects_s = bench::Time([&] {
    for (uint32_t f = 0; f < Frames; f += Pass) {
      // The effects write into these rows, so each pass needs fresh noise; otherwise the adding
      // effects would pile up on their own output. This copy is part of the measured time, and the
      // reference below times it alone.
      std::memcpy(pass.data(), bins.data(), bins.size() * sizeof(float));
      audio::ProcessReverbRows(effects, guest, pass.data(), Pass);
    }
  });
  const double bins_copy_s = bench::Time([&] {
    for (uint32_t f = 0; f < Frames; f += Pass) std::memcpy(pass.data(), bins.data(), bins.size() * sizeof(float));
  });

  // The volatile store makes the buffers count as used, which leaves the optimiser less room to
  // drop the timed work.
  volatile float sink = out[Frames / 2] + pass[7];
  (void)sink;
  std::printf("audio_reverb_realtime_multiple: %.1f x\n", 1.0 / reverb_s);
  std::printf("audio_reverb_reference_copy_realtime_multiple: %.1f x\n", 1.0 / copy_s);
  std::printf("audio_effects_pass_realtime_multiple: %.1f x\n", 1.0 / effects_s);
  std::printf("audio_effects_pass_reference_bins_copy_realtime_multiple: %.1f x\n", 1.0 / bins_copy_s);
  return 0;
}
