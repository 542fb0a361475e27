#pragma once
// The arithmetic of the device-memory sub-allocator, free of Vulkan: memory
// type choice, first-fit ranges inside a shared block, and the merge of
// returned ranges, so it is tested natively.
#include <cstdint>
#include <map>

namespace gpu::vulkan {

// Requests up to this size share 64 MiB blocks; larger ones get their own.
constexpr uint64_t kSharedRequestLimit = 0x2000000;
constexpr uint64_t kSharedBlockSize = 0x4000000;
// Bytes of a frame slot's upload buffer.
constexpr uint64_t kUploadBufferSize = 0x4000000;

// Free ranges of a shared block: offset -> length; never overlapping or touching.
using FreeRanges = std::map<uint64_t, uint64_t>;

// The smallest multiple of alignment (a power of two, or 0/1) not below value.
inline uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) & ~(alignment - 1);
}

// The lowest memory type allowed by typeBits whose flags hold every required
// bit; -1 when none does.
int ChooseMemoryType(const uint32_t* typeFlags, uint32_t typeCount, uint32_t typeBits, uint32_t required);

// First fit of size bytes at the alignment; false when no range holds it.
bool TakeFreeRange(FreeRanges& ranges, uint64_t size, uint64_t alignment, uint64_t& offset);

// Gives [offset, offset + size) back, merged with the ranges it touches.
void ReturnFreeRange(FreeRanges& ranges, uint64_t offset, uint64_t size);

// The per-frame upload rule's fit test: on success used moves past the
// aligned range and offset names its start.
bool FitUpload(uint64_t& used, uint64_t capacity, uint64_t size, uint64_t alignment, uint64_t& offset);

}  // namespace gpu::vulkan
