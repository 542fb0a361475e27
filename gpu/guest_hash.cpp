/*
 * Hashes a host copy of guest bytes with Hash64, taking the size in as the first seed and chaining
 * the samples of a long range.
 */
#include "gpu/guest_hash.h"

#include "gpu/hash64.h"
#include "gpu/perf_counters.h"

namespace gpu {

namespace {
constexpr uint32_t kWholeLimit = 65536;
constexpr uint32_t kSamples = 64;
constexpr uint32_t kSampleBytes = 64;
}  // namespace

uint64_t HashRange(const uint8_t* data, uint32_t size) {
  uint64_t seed = Hash64(&size, 4, HashSeed);  // little-endian host
  Perf().checks.fetch_add(1, std::memory_order_relaxed);
  Perf().bytesHashed.fetch_add(size > kWholeLimit ? kSamples * kSampleBytes : size, std::memory_order_relaxed);
  if (size <= kWholeLimit) return Hash64(data, size, seed);
  for (uint32_t i = 0; i < kSamples; ++i) {
    // The first sample starts at 0 and the last at size - 64, ending on the last byte; the product
    // needs 64 bits.
    const uint64_t at = uint64_t(i) * (size - kSampleBytes) / (kSamples - 1);
    seed = Hash64(data + at, kSampleBytes, seed);
  }
  return seed;
}

}  // namespace gpu
