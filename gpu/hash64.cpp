/*
 * Mixes 16 bytes a step by multiplying to 128 bits and folding the halves, then a tail of up to 15
 * bytes, and finally the total length.
 */
#include "gpu/hash64.h"

#include <cstring>

namespace gpu {
namespace {

constexpr uint64_t K1 = 0x9e3779b97f4a7c15ull;
constexpr uint64_t K2 = 0xe7037ed1a0b428dbull;

// The 128-bit product with its halves folded together.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Little-endian on every host we build for.
inline uint64_t Word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

uint64_t Hash64(const void* data, size_t size, uint64_t seed) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint64_t n = size;
  uint64_t h = seed ^ K1;
  size_t o = 0;
  for (; o + 16 <= size; o += 16) {
    h ^= Word(bytes + o + 8);
    h = Fold(h, Word(bytes + o) ^ K2);
  }
  const size_t r = size - o;
  if (r > 0) {
    uint64_t w = 0;
    if (r >= 8) {
      // For a tail of 8 to 15 bytes the two words overlap instead of reading past the end: with 11
      // left they cover bytes 0-7 and 3-10.
      h ^= Word(bytes + size - 8);
      w = Word(bytes + o);
    } else {
      std::memcpy(&w, bytes + o, r);
    }
    h ^= r;
    h = Fold(h, w ^ K2);
  }
  return Fold(h ^ K1, n ^ K2);
}

}  // namespace gpu
