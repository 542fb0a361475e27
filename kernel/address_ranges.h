#pragma once
// Free-range bookkeeping under the guest allocators: each region keeps its
// free ranges (start -> length, ordered, merged on release) and the blocks it
// has handed out (start -> length). Callers hold the memory lock.
#include <cstdint>
#include <map>

namespace kernel {

using RangeMap = std::map<uint32_t, uint32_t>;  // guest start -> length

struct MemoryRegion {
  RangeMap free;
  RangeMap allocated;
};

// Finds room for length bytes at the alignment inside [low, high] (first fit
// bottom-up, or the highest fit top-down), claims it and returns its start;
// 0 when nothing fits.
uint32_t AllocateRange(MemoryRegion& region, uint32_t length, uint32_t alignment, uint32_t low,
                       uint32_t high, bool top_down);
// Removes [start, start + length) from the one free range that holds it.
void CarveRange(RangeMap& free, uint32_t start, uint32_t length);
// Returns [start, start + length) to the free map, merging with neighbours.
void ReleaseRange(RangeMap& free, uint32_t start, uint32_t length);
// Carves the block and records it as handed out.
void ClaimRange(MemoryRegion& region, uint32_t start, uint32_t length);

}  // namespace kernel
