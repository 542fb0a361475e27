#pragma once
// The arithmetic of the renderer's clears, copies and late copies, apart
// from Vulkan so that it is tested natively: which finished late copy a lock
// takes, and the regions of an unscaled copy.
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "gpu/draw_helpers.h"

namespace gpu::vulkan {

// Keys the late-copy records: FNV-1a over the four bytes of a guest address.
struct AddressHash {
  size_t operator()(uint32_t address) const {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 4; ++i) h = (h ^ ((address >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
  }
};

// The three read-back buffers of one guest address: the timeline value of
// the submission that fills each (0: never used) and the present count when
// it was queued.
struct LateCopySlots {
  uint64_t timeline[3] = {};
  uint64_t queuedAt[3] = {};
  uint64_t taken = 0;  // the timeline value of the copy last written into guest memory
  uint32_t next = 0;   // the buffer the next copy uses

  // Whether buffer `next` may take a new copy: its last copy has finished.
  bool NextIsFree(uint64_t done) const { return done >= timeline[next]; }
  // Notes a copy queued into buffer `next` and moves on to the following one.
  void Queue(uint64_t timelineValue, uint64_t presentCount);
  // The newest finished copy no older than 4 presents (lower index on equal
  // values), or -1 when there is none.
  int Choose(uint64_t done, uint64_t now) const;
};

// The depth a clear stores: depth is kept reversed, z clamped to 0..1.
float ClearDepth(float z);

// One region of an unscaled image copy, in host pixels.
struct CopyRegion {
  int32_t sourceX = 0, sourceY = 0;
  int32_t destinationX = 0, destinationY = 0;
  uint32_t width = 0, height = 0;
};
struct CopySide {
  uint32_t hostWidth = 0, hostHeight = 0;
};
// A guest rectangle already scaled to host pixels, and the host point it goes to.
struct ScaledCopyRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t x = 0, y = 0;
};
// The region of one rectangle, clipped to both images; false when nothing is left.
bool ClipCopyRegion(const ScaledCopyRect& rect, const CopySide& source, const CopySide& destination,
                    CopyRegion& out);
// The region of a guest rectangle already cut in guest pixels (GuestCopyRectAt),
// at `factor` host pixels per guest pixel, clipped to both images.
bool ClipGuestCopyRegion(const GuestCopyRect& rect, float factor, const CopySide& source,
                         const CopySide& destination, CopyRegion& out);

// Host pixels per guest pixel of a target: 1 when either size is 0.
double HostPixelFactor(uint32_t hostWidth, uint32_t hostHeight, uint32_t width, uint32_t height);

}  // namespace gpu::vulkan
