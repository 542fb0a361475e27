/*
 * Carves aligned pieces out of a caller's map of free ranges and merges them back; taken pieces
 * are not recorded, so the caller must keep each offset and size to return them.
 */
#include "gpu/vulkan/memory_ranges.h"

namespace gpu::vulkan {

int ChooseMemoryType(const uint32_t* typeFlags, uint32_t typeCount, uint32_t typeBits, uint32_t required) {
  for (uint32_t i = 0; i < typeCount && i < 32; ++i) {
    if ((typeBits & (1u << i)) && (typeFlags[i] & required) == required) return static_cast<int>(i);
  }
  return -1;
}

bool TakeFreeRange(FreeRanges& ranges, uint64_t size, uint64_t alignment, uint64_t& offset) {
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    const uint64_t start = it->first, end = it->first + it->second;
    const uint64_t aligned = AlignUp(start, alignment);
    // AlignUp can wrap near 2^64, hence aligned < start; subtracting keeps a huge size from
    // overflowing.
    if (aligned < start || aligned > end || end - aligned < size) continue;
    ranges.erase(it);
    // Taking 256 bytes at alignment 256 from [100, 1000) leaves [100, 256) and [512, 1000).
    if (aligned > start) ranges.emplace(start, aligned - start);
    if (aligned + size < end) ranges.emplace(aligned + size, end - (aligned + size));
    offset = aligned;
    return true;
  }
  return false;
}

void ReturnFreeRange(FreeRanges& ranges, uint64_t offset, uint64_t size) {
  uint64_t start = offset, length = size;
  auto next = ranges.lower_bound(offset);
  if (next != ranges.begin()) {
    auto before = std::prev(next);
    if (before->first + before->second == offset) {
      start = before->first;
      length += before->second;
      ranges.erase(before);
    }
  }
  // start and length already include the range before, so a piece filling a gap joins both
  // neighbours into one entry.
  if (next != ranges.end() && next->first == start + length) {
    length += next->second;
    ranges.erase(next);
  }
  ranges.emplace(start, length);
}

bool FitUpload(uint64_t& used, uint64_t capacity, uint64_t size, uint64_t alignment, uint64_t& offset) {
  const uint64_t aligned = AlignUp(used, alignment);
  // A refusal leaves used and offset untouched.
  if (aligned > capacity || capacity - aligned < size) return false;
  used = aligned + size;
  offset = aligned;
  return true;
}

}  // namespace gpu::vulkan
