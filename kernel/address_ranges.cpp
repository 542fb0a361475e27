/*
 * Hands out and takes back spans of 32-bit address space, using two maps per region. AllocateRange
 * picks an aligned start from the free map and passes it to ClaimRange, which carves the span out
 * and records it as allocated. ReleaseRange edits only the free map, so dropping the allocated
 * entry is left to its caller.
 */
#include "kernel/address_ranges.h"

#include <algorithm>

namespace kernel {

uint32_t AllocateRange(MemoryRegion& region, uint32_t length, uint32_t alignment, uint32_t low,
                       uint32_t high, bool top_down) {
  // 64-bit arithmetic throughout: ends of ranges and high + 1 may reach 2^32.
  const uint64_t align = alignment ? alignment : 1;
  // Rounding by mask needs a power-of-two alignment: 0x1000 clears the low 12 bits.
  const uint64_t mask = ~(align - 1);
  if (top_down) {
    for (auto it = region.free.rbegin(); it != region.free.rend(); ++it) {
      const uint64_t s = it->first;
      const uint64_t e = std::min<uint64_t>(s + it->second, uint64_t(high) + 1);
      // Without this the unsigned subtraction below would wrap to a huge start.
      if (e < length) continue;
      const uint64_t c = (e - length) & mask;
      if (c >= s && c >= low) {
        ClaimRange(region, uint32_t(c), length);
        return uint32_t(c);
      }
    }
    return 0;
  }
  for (const auto& [start, size] : region.free) {
    const uint64_t c = (std::max<uint64_t>(low, start) + align - 1) & mask;
    if (c + length <= uint64_t(start) + size && c + length - 1 <= high) {
      ClaimRange(region, uint32_t(c), length);
      return uint32_t(c);
    }
  }
  return 0;
}

void CarveRange(RangeMap& free, uint32_t start, uint32_t length) {
  const uint64_t end = uint64_t(start) + length;
  for (auto it = free.begin(); it != free.end() && it->first <= start; ++it) {
    const uint32_t s = it->first;
    const uint64_t range_end = uint64_t(s) + it->second;
    if (range_end < end) continue;
    free.erase(it);
    // Taking 0x1000 bytes at 0x3000 from 0x1000-0x6000 leaves 0x1000-0x3000 and 0x4000-0x6000.
    if (s < start) free.emplace(s, start - s);
    if (end < range_end) free.emplace(uint32_t(end), uint32_t(range_end - end));
    return;
  }
}

void ReleaseRange(RangeMap& free, uint32_t start, uint32_t length) {
  auto it = free.emplace(start, length).first;
  auto next = std::next(it);
  // Joining the following range first lets the previous one absorb the whole span below.
  if (next != free.end() && uint64_t(it->first) + it->second == next->first) {
    it->second += next->second;
    free.erase(next);
  }
  if (it != free.begin()) {
    auto previous = std::prev(it);
    if (uint64_t(previous->first) + previous->second == it->first) {
      previous->second += it->second;
      free.erase(it);
    }
  }
}

void ClaimRange(MemoryRegion& region, uint32_t start, uint32_t length) {
  CarveRange(region.free, start, length);
  region.allocated[start] = length;
}

}  // namespace kernel
