// The reverb network alone over a minute of sound, beside a plain copy of the
// same samples as reference.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/effects/reverb.h"

void Log(int, const char*, ...) {}

int main() {
  constexpr uint32_t Frames = 48000 * 60;
  constexpr uint32_t Block = 32;
  std::vector<float> in(Frames), out(4 * Frames);
  uint32_t seed = 1;
  for (float& v : in) v = float(int32_t(seed = seed * 1664525 + 1013904223) >> 8) * 0x1p-24f;

  audio::ReverbState reverb;
  const std::vector<uint8_t> zeros(audio::ReverbStateBytes);
  audio::BuildReverbState(reverb, zeros.data());
  reverb.active = audio::ListenerReverbParameters({-1000, -100, 0, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 100, 100,
                                                   5000});
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  for (uint32_t f = 0; f < Frames; f += Block) {
    float* const o[4] = {&out[f], &out[Frames + f], &out[2 * Frames + f], &out[3 * Frames + f]};
    audio::RunReverb(reverb, &in[f], o, Block);
  }
  const double reverb_s = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  for (uint32_t f = 0; f < Frames; f += Block)
    for (int i = 0; i < 4; ++i) std::memcpy(&out[i * Frames + f], &in[f], Block * sizeof(float));
  const double copy_s = std::chrono::duration<double>(Clock::now() - t0).count();
  volatile float sink = out[Frames / 2];
  (void)sink;
  std::printf("audio_reverb_realtime_multiple: %.1f x\n", 60.0 / reverb_s);
  std::printf("audio_reverb_reference_copy_realtime_multiple: %.1f x\n", 60.0 / copy_s);
  return 0;
}
