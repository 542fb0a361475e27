#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/hash64.h"

namespace gpu {
namespace {

uint64_t HashText(const std::string& text, uint64_t seed = HashSeed) {
  return Hash64(text.data(), text.size(), seed);
}

TEST(Hash64, ReferenceValues) {
  EXPECT_EQ(0x65c9baff1f964c07ull, HashText(""));
  EXPECT_EQ(0xeee34b917f778e7aull, HashText("abc"));
  EXPECT_EQ(0x107a7f55178b1ee9ull, HashText("abcdefgh"));
  EXPECT_EQ(0x5ee725ffa5939218ull, HashText("abcdefghijklmnop"));
  EXPECT_EQ(0u, HashText("", 0));
}

// Every byte reaches the result, whichever path reads it: whole blocks, an
// 8-to-15-byte tail (whose last 8 bytes overlap the first), a short tail.
TEST(Hash64, EveryByteCounts) {
  for (size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 33u, 100u}) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = char(i * 37 + 1);
    const uint64_t base = HashText(data);
    for (size_t i = 0; i < n; ++i) {
      std::string changed = data;
      changed[i] ^= 0x40;
      EXPECT_NE(base, HashText(changed)) << "size " << n << " byte " << i;
    }
    // Trailing zero bytes are not padding: the length is part of the hash.
    EXPECT_NE(base, HashText(data + std::string(1, '\0'))) << n;
  }
}

TEST(Hash64, SeedChainsHashes) {
  EXPECT_NE(HashText("abc", 1), HashText("abc", 2));
  EXPECT_EQ(HashText("def", HashText("abc")), HashText("def", HashText("abc")));
}

}  // namespace
}  // namespace gpu
