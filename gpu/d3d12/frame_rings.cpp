/*
 * Places uploads in a buffer and sizes the worker pool, with no state of its own.
 */
#include "gpu/d3d12/frame_rings.h"

namespace gpu::d3d12 {

bool PlaceUpload(uint64_t used, uint64_t size, uint64_t alignment, uint64_t capacity, uint64_t& offset) {
  if (used > capacity) return false;
  const uint64_t start = AlignUp(used, alignment);
  // start < used catches wraparound in AlignUp; subtracting avoids overflow in start + size.
  if (start < used || start > capacity || size > capacity - start) return false;
  offset = start;
  return true;
}

uint32_t WorkerCount(uint32_t hardwareThreads) {
  if (hardwareThreads >= 10) return 4;
  const uint32_t half = hardwareThreads / 2;
  return half < 1 ? 1 : half > 4 ? 4 : half;
}

}  // namespace gpu::d3d12
