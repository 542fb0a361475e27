#pragma once
// Content hashes of guest memory, for the checks that decide whether guest
// bytes changed since a renderer last looked at them.
#include <cstdint>

namespace gpu {

// The one content hash of guest bytes that every renderer stores and compares:
// Hash64 of the range, seeded by its size; ranges above 64 KiB are hashed by
// 64 samples of 64 bytes spread evenly from the first to the last byte. 0 when
// any byte of the range is not guest memory (nothing is read then).
uint64_t HashGuestRange(uint32_t address, uint32_t size);

// The same over a host copy of the guest bytes (guest address 0 = data[0]).
uint64_t HashRange(const uint8_t* data, uint32_t size);

}  // namespace gpu
