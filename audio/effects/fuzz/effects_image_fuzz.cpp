// libFuzzer target: any bytes as an effects image. Its effect count and the
// state blocks come from the image as the download takes them; the state
// blocks lie in a guest buffer of their own size, so a read past what an
// effect may touch shows up under the sanitizer. Every recognised effect then
// runs over a few passes of loud mix bins: each bin must come out within
// -1 .. 1, or as it went in where no effect used it (and it is not heard).
// Half-way through the state blocks lies a page the guest does not have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "audio/effects/effect_processing.h"
#include "audio/effects/effects_image.h"
#include "audio/effects/tests/test_guest.h"

void Log(int, const char*, ...) {}

namespace {

using audio::test::TestGuest;

constexpr uint32_t kMissingPage = 0x1000;

uint32_t Word(const uint8_t* data, size_t size, uint64_t at) {
  if (at > size || size - at < 4) return 0;
  uint32_t w;
  std::memcpy(&w, data + at, 4);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> image(data, data + size);
  // The table lies where the image's two header words put it; the state
  // blocks are the pair-1 blocks copied into guest memory one after another.
  const uint64_t table = 2072 + 4 * (uint64_t(Word(data, size, 2052)) + Word(data, size, 2060));
  const uint32_t count = std::min<uint32_t>(Word(data, size, table), 64);
  std::vector<uint8_t> memory;
  std::vector<uint32_t> states;
  // Half-way through the blocks, a page the guest does not have.
  uint32_t missing = 0;
  for (uint32_t v = 0; v < count && table < 0xFFFFFFFF; ++v) {
    if (v == count / 2) {
      missing = TestGuest::Base + uint32_t(memory.size());
      memory.resize(memory.size() + kMissingPage);
    }
    const uint32_t offset = Word(data, size, table + 8 + 32 * v + 8);
    uint32_t length = Word(data, size, table + 8 + 32 * v + 12);
    if (offset > size || length > size - offset) length = 0;
    states.push_back(TestGuest::Base + uint32_t(memory.size()));
    memory.insert(memory.end(), data + (length ? offset : 0), data + (length ? offset : 0) + length);
    memory.resize(memory.size() + (length < 64 ? 64 - length : 0));
  }
  TestGuest guest(std::move(memory));
  if (missing != 0) guest.Remove(missing, kMissingPage);
  audio::Effects effects;
  audio::AnalyseEffectsImage(effects, guest, image, uint32_t(std::min<uint64_t>(table, 0xFFFFFFFF)), states,
                             int32_t(count) - 1);
  // The reverb and the other effects on a few passes of a loud signal.
  const auto loud = [](size_t i) { return float(int(i % 7) - 3) * 0.5f; };
  std::vector<float> bins(100 * 32);
  for (size_t i = 0; i < bins.size(); ++i) bins[i] = loud(i);
  for (int pass = 0; pass < 3; ++pass) audio::ProcessReverb(effects, guest, bins.data(), 100);
  for (size_t i = 0; i < bins.size(); ++i)
    if (!(bins[i] >= -1.0f && bins[i] <= 1.0f) && (i % 32 < 6 || bins[i] != loud(i))) std::abort();
  const audio::ReverbListener listener{-100, -200, 0, 1.5f, 0.5f, -300, 0.01f, 100, 0.02f, 80, 90, 4000};
  audio::ComputeReverbParameters(effects, listener);
  audio::ProcessReverb(effects, guest, bins.data(), 100);
  return 0;
}
