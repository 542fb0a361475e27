#pragma once
// Names a guest surface without pointing into host memory.
#include <cstdint>

namespace gpu {

struct SurfaceRef {
  uint32_t header = 0;  // guest address of the resource header; 0 = no surface
  uint32_t data = 0;    // the header's data word (a physical address)
  uint32_t format = 0;  // the header's format word
  uint32_t size = 0;    // the header's size word
};
static_assert(sizeof(SurfaceRef) == 16);

}  // namespace gpu
