#pragma once
// The one hash of the graphics code: shader and pipeline keys, shader texts,
// texture contents and guest-memory change checks. Texture dump and pack file
// names carry its values, so it must never change.
#include <cstddef>
#include <cstdint>

namespace gpu {

inline constexpr uint64_t HashSeed = 0x14650fb0739d0383ull;

uint64_t Hash64(const void* data, size_t size, uint64_t seed);

}  // namespace gpu
