// Speed of audio::Mix: 64 voices (half Xbox ADPCM, half 16-bit PCM, all 3D
// and mono on the eight crosstalk and speaker bins, at several rates) as a
// multiple of real time on one core, beside mixing the same number of plain
// float streams into six channels, and with the loops a CPU without AVX
// runs where this one has AVX; then the same voices with the effects of
// the sample title's effects image (a reverb with a hall's properties and a
// filter) run over the mix bins. Each line is "name: value unit".
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "audio/device.h"
#include "audio/float4.h"
#include "audio/guest_memory.h"
#include "audio/mixer.h"
#include "audio/voice_properties.h"
#include "audio/voices.h"
#include "tests/sample/effects_image_writer.h"
#include "tests/support/bench_timing.h"

namespace {

constexpr unsigned kVoices = 64;
constexpr unsigned kFrames = 480;
constexpr uint32_t kDataBytes = 1 << 16;
volatile float g_sink;
std::shared_mutex g_memory_lock;  // the program's holds take its memory lock shared too
uint32_t g_pool_top = 0;

using bench::Time;

}  // namespace

int main() {
  constexpr size_t kPool = 0x100000;  // effects image blocks
  std::vector<uint8_t> memory(0x1000 + size_t(kVoices) * kDataBytes + kPool);
  for (size_t i = 0x1000; i < memory.size(); ++i) memory[i] = uint8_t(i * 2654435761u >> 13);
  audio::Guest.base = memory.data();
  audio::Guest.size = memory.size();
  // As in the program, each pass holds the guest memory lock, shared.
  audio::Guest.hold_memory = [](void (*pass)(void*), void* context) {
    const std::shared_lock<std::shared_mutex> lock(g_memory_lock);
    pass(context);
  };
  for (unsigned n = 0; n < kVoices; ++n) {
    audio::Voice& v = audio::CreateVoice(0x100 + 0x10 * n);
    v.format_tag = n % 2 ? audio::kFormatXboxAdpcm : audio::kFormatPcm;
    v.block_align = n % 2 ? 36 : 2;
    v.bits_per_sample = n % 2 ? 4 : 16;
    v.sample_rate = n % 3 == 0 ? 48000 : n % 3 == 1 ? 44100 : 22050;
    v.data = 0x1000 + n * kDataBytes;
    v.data_bytes = v.play_length = v.loop_length = kDataBytes;
    v.playing = v.looping = true;
    v.is_3d = true;
    v.position = {std::cos(float(n)) * 5, 0, std::sin(float(n)) * 5};
    v.mix_bin_count = 8;
    v.mix_bins = {0, 1, 2, 3, 6, 7, 8, 9};
  }
  std::vector<float> out(6 * kFrames);
  const double mix = Time([&] { audio::Mix(out.data(), kFrames); });

  // The reference: the same number of float streams, each added with a gain
  // into the six output channels.
  std::vector<float> streams(size_t(kVoices) * kFrames);
  for (size_t i = 0; i < streams.size(); ++i) streams[i] = float(i % 97) / 97.0f;
  const double plain = Time([&] {
    std::memset(out.data(), 0, out.size() * sizeof(float));
    for (unsigned n = 0; n < kVoices; ++n) {
      const float* s = streams.data() + size_t(n) * kFrames;
      const float g = 0.5f + 0.001f * float(n);
      for (unsigned i = 0; i < kFrames; ++i)
        for (unsigned c = 0; c < 6; ++c) out[6 * i + c] += g * s[i];
    }
    g_sink = out[0];
  });
  const double packet = double(kFrames) / 48000.0;
  std::printf("audio mix of 64 voices (ADPCM and PCM, 3D, eight mix bins): %.0f x real time\n", packet / mix);
  std::printf("plain mix of 64 float streams into six channels: %.0f x real time\n", packet / plain);
  // The same mix with the four-float loops a CPU without AVX runs.
  if (audio::CpuHasAvx()) {
    audio::WideLoops = false;
    const double narrow = Time([&] { audio::Mix(out.data(), kFrames); });
    audio::WideLoops = true;
    std::printf("audio mix of 64 voices (ADPCM and PCM, 3D, eight mix bins), SSE2 loops: %.0f x real time\n",
                packet / narrow);
  }

  // The same voices with the reverb on: effect 0 of the image, the listener
  // reverb, set to a hall.
  g_pool_top = uint32_t(memory.size() - kPool);
  audio::Guest.allocate_pool = [](uint32_t size, uint32_t alignment) {
    const uint32_t at = (g_pool_top + alignment - 1) / alignment * alignment;
    g_pool_top = at + size;
    return at;
  };
  const uint32_t scratch = g_pool_top;
  g_pool_top += 0x100;
  std::memset(memory.data() + scratch, 0, 0x100);  // location record: the reverb is effect 0
  audio::LoadEffectsImage(audio::test::SampleTitleEffectsImage().bytes, "bench", scratch);
  const int32_t hall[12] = {-500, -300, 0, 0x3FC00000, 0x3F4CCCCD, -1000, 0x3CA3D70A, 0, 0x3CF5C28F,
                            0x42C80000, 0x42C80000, 0x459C4000};
  std::memcpy(memory.data() + scratch + 0x40, hall, sizeof(hall));
  audio::SetI3DL2Listener(scratch + 0x40);
  const double reverb = Time([&] { audio::Mix(out.data(), kFrames); });
  std::printf("audio mix of 64 voices (ADPCM and PCM, 3D, eight mix bins) with the reverb on: %.0f x real time\n",
              packet / reverb);
  return 0;
}
