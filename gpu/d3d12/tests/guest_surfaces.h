#pragma once
// Guest surfaces for the renderer's tests: headers in the fake guest's
// virtual range, pixels in its physical range (linear A8R8G8B8, or a linear
// depth format).
#include <cstdint>

#include "gpu/surface_ref.h"
#include "gpu/tests/fake_guest.h"

namespace gpu::test {

struct Surfaces {
  FakeGuest guest;
  uint32_t next = Virtual;
  SurfaceRef Make(uint32_t physical, uint32_t width, uint32_t height, uint32_t code = 0x12) {
    SurfaceRef ref;
    ref.header = next;
    ref.data = physical;
    ref.format = code << 8;
    ref.size = (width - 1) | ((height - 1) << 12) | (((width * 4 + 63) / 64 - 1) << 24);
    guest.Header(next, SurfaceCommon, physical, ref.format, ref.size);
    next += 32;
    return ref;
  }
};

}  // namespace gpu::test
