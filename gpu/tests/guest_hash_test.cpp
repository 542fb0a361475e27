// The content hash of guest memory: whole up to 64 KiB, 64 samples above.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/guest_hash.h"
#include "gpu/hash64.h"
#include "gpu/perf_counters.h"

namespace {

TEST(GuestHash, WholeUpTo64KibThenSixtyFourSamples) {
  std::vector<uint8_t> bytes(65537 + 64, 0x5A);
  const uint32_t size = 65536;
  EXPECT_EQ(gpu::HashRange(bytes.data(), size), gpu::Hash64(bytes.data(), size, gpu::Hash64(&size, 4, gpu::HashSeed)));
  const uint64_t whole = gpu::HashRange(bytes.data(), 65536);
  bytes[30000] ^= 1;  // every byte of 64 KiB counts
  EXPECT_NE(gpu::HashRange(bytes.data(), 65536), whole);

  const uint64_t sampled = gpu::HashRange(bytes.data(), 65537);
  bytes[30000] ^= 1;  // between two samples: not seen
  EXPECT_EQ(gpu::HashRange(bytes.data(), 65537), sampled);
  bytes[65473] ^= 1;  // the last sample starts here
  EXPECT_NE(gpu::HashRange(bytes.data(), 65537), sampled);
  bytes[65473] ^= 1;
  bytes[65472] ^= 1;
  bytes[0] ^= 1;  // the first sample is the first 64 bytes
  EXPECT_NE(gpu::HashRange(bytes.data(), 65537), sampled);
}

TEST(GuestHash, SizeSeedsTheHashAndChecksAreCounted) {
  std::vector<uint8_t> bytes(200000, 0);
  EXPECT_NE(gpu::HashRange(bytes.data(), 16), gpu::HashRange(bytes.data(), 17));
  const uint64_t checks = gpu::Perf().checks.load(), hashed = gpu::Perf().bytesHashed.load();
  gpu::HashRange(bytes.data(), 100);
  gpu::HashRange(bytes.data(), 200000);
  EXPECT_EQ(gpu::Perf().checks.load() - checks, 2u);
  EXPECT_EQ(gpu::Perf().bytesHashed.load() - hashed, 100u + 4096u);
}

}  // namespace
