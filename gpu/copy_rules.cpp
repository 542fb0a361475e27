/*
 * Slot choice for late copies, and the clipping and scaling of copy rectangles, computed from the
 * arguments and the slots' own fields alone. Guest rectangles are scaled first and then clipped in
 * host pixels.
 */
#include "gpu/copy_rules.h"

#include <algorithm>
#include <cmath>

namespace gpu::vulkan {

// Overwrites the slot unconditionally, so NextIsFree has to be asked first.
void LateCopySlots::Queue(uint64_t timelineValue, uint64_t presentCount) {
  timeline[next] = timelineValue;
  queuedAt[next] = presentCount;
  next = (next + 1) % 3;
}

int LateCopySlots::Choose(uint64_t done, uint64_t now) const {
  int chosen = -1;
  for (int i = 0; i < 3; ++i) {
    // The ages are unsigned: a slot queued after `now` wraps to a huge age and is skipped.
    if (timeline[i] == 0 || done < timeline[i] || now - queuedAt[i] > 4) continue;
    if (chosen < 0 || timeline[i] > timeline[chosen]) chosen = i;
  }
  return chosen;
}

float ClearDepth(float z) {
  // NaN would pass through the clamp; as 0 it clears to 1.
  if (std::isnan(z)) z = 0;
  return 1.0f - std::clamp(z, 0.0f, 1.0f);
}

bool ClipCopyRegion(const ScaledCopyRect& rect, const CopySide& source, const CopySide& destination,
                    CopyRegion& out) {
  // Guest rectangles may reach outside the source on any side: what lies
  // outside is not copied.
  int64_t left = std::max<int64_t>(rect.left, 0), top = std::max<int64_t>(rect.top, 0);
  int64_t right = std::min<int64_t>(rect.right, source.hostWidth);
  int64_t bottom = std::min<int64_t>(rect.bottom, source.hostHeight);
  const int64_t x = int64_t(rect.x) + (left - rect.left), y = int64_t(rect.y) + (top - rect.top);
  if (right <= left || bottom <= top) return false;
  // A left of -10 with x 5 has become 0 and 15 here; a point still negative drops the rectangle
  // whole.
  if (x < 0 || y < 0 || x >= destination.hostWidth || y >= destination.hostHeight) return false;
  // The source column that lands on the destination's right edge: 0 - 15 + 100 = 85.
  right = std::min<int64_t>(right, left - x + destination.hostWidth);
  bottom = std::min<int64_t>(bottom, top - y + destination.hostHeight);
  out.sourceX = int32_t(left);
  out.sourceY = int32_t(top);
  out.destinationX = int32_t(x);
  out.destinationY = int32_t(y);
  out.width = uint32_t(right - left);
  out.height = uint32_t(bottom - top);
  return true;
}

bool ClipGuestCopyRegion(const GuestCopyRect& rect, float factor, const CopySide& source,
                         const CopySide& destination, CopyRegion& out) {
  // Edges are scaled, not sizes, so rectangles that touch still touch.
  auto scaled = [factor](float guest) { return TruncateToInt32(double(guest) * factor); };
  const ScaledCopyRect host = {scaled(rect.x1),           scaled(rect.y1),          scaled(rect.x2),
                               scaled(rect.y2),           scaled(rect.destinationX), scaled(rect.destinationY)};
  return ClipCopyRegion(host, source, destination, out);
}

double HostPixelFactor(uint32_t hostWidth, uint32_t hostHeight, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 1.0;
  // A ratio of areas: 1280x960 over 640x480 gives 4.
  return (double(hostWidth) * hostHeight) / (double(width) * height);
}

}  // namespace gpu::vulkan
