/*
 * Brings sizes, mip levels, rectangles and tap counts that come from the guest inside what the
 * device and the shared budgets take. Each function is a calculation on its arguments whose only
 * shared state is a set of log counters, one for each kind of message, so that a frequent kind
 * doesn't use up the lines of another. GuestCopyRectAt fetches or makes up a rectangle and passes
 * it through ClipCopyRect in either case.
 */
#include "gpu/host_limits.h"

#include <algorithm>
#include <cmath>

#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

namespace {

CountedLog texture_size_log;
CountedLog mip_level_log;
CountedLog target_size_log;
CountedLog target_budget_log;
CountedLog copy_rect_count_log;
CountedLog clear_rect_count_log;
CountedLog copy_rect_log;
CountedLog taps_log;

}  // namespace

bool TextureFitsHost(const texturedumper::TextureDesc& desc, uint32_t width, uint32_t height,
                     const HostLimits& limits) {
  // A cube's depth is ignored, and a depth of 0 or 1 counts as a 2D image.
  const bool volume = !desc.cube && desc.depth > 1;
  const uint32_t side = volume ? limits.volumeSide : limits.imageSide;
  const uint32_t depth = std::max(desc.depth, 1u);
  if (width != 0 && height != 0 && width <= side && height <= side && (!volume || depth <= side)) return true;
  GPU_COUNTED_LOG(texture_size_log, LogInfo,
                  "gpu: a %ux%ux%u texture at %08X is refused: beyond the device's %u texels a side", width,
                  height, depth, desc.data, side);
  return false;
}

uint32_t ClampMaxMipLevel(uint32_t maxMipLevel, uint32_t levels) {
  // A count of 0 is taken as one level, so the subtraction can't wrap. With 3 levels a request for
  // 5 becomes 2.
  const uint32_t last = std::max(levels, 1u) - 1;
  if (maxMipLevel <= last) return maxMipLevel;
  // Levels past a texture's last are ordinary for small textures; only wild
  // values are worth a line.
  if (maxMipLevel > 15)
    GPU_COUNTED_LOG(mip_level_log, LogInfo, "gpu: a stage's MAXMIPLEVEL of %u is held at its texture's level %u",
                    maxMipLevel, last);
  return last;
}

HostExtent FitTargetHostSize(uint32_t width, uint32_t height, float scale, uint32_t imageSide) {
  // Written as a negation so that NaN fails it too; zero, negative and infinite scales also become
  // 1.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0f;
  const uint32_t largest = std::max({width, height, 1u});
  if (double(largest) * scale > double(imageSide)) {
    const float held = float(imageSide) / float(largest);
    GPU_COUNTED_LOG(target_size_log, LogInfo,
                    "gpu: a %ux%u target at render scale %.2f is beyond the device's %u pixels a side; drawn at "
                    "scale %.2f",
                    width, height, double(scale), imageSide, double(held));
    scale = held;
  }
  // Uses the scale as the side limit left it, so both limits hold together. A 640x480 target at
  // scale 18 would have 99.5 million pixels; it is held at about 10.44 and comes out as 6682x5012,
  // just under 2^25.
  const double pixels = double(width) * height * scale * scale;
  if (pixels > double(MaxTargetHostPixels)) {
    // A little under the exact root, so that rounding each side stays inside.
    const float held = float(std::sqrt(double(MaxTargetHostPixels) / (double(width) * height))) * 0.999f;
    GPU_COUNTED_LOG(target_budget_log, LogInfo,
                    "gpu: a %ux%u target at render scale %.2f is beyond the budget of %llu pixels a target; drawn "
                    "at scale %.2f",
                    width, height, double(scale), static_cast<unsigned long long>(MaxTargetHostPixels),
                    double(held));
    scale = held;
  }
  HostExtent e;
  // The lower bound keeps a thin target from rounding to nothing: 1 pixel at scale 0.3 stays 1.
  e.width = uint32_t(std::clamp(std::lround(double(width) * scale), 1L, long(imageSide)));
  e.height = uint32_t(std::clamp(std::lround(double(height) * scale), 1L, long(imageSide)));
  return e;
}

uint32_t BoundGuestRectCount(uint32_t count, RectUse list) {
  if (count <= MaxGuestRects) return count;
  // The log macro expands to a do-while statement, which is what lets it stand in an if and else
  // without braces.
  if (list == RectUse::Copy)
    GPU_COUNTED_LOG(copy_rect_count_log, LogInfo, "gpu: %u rectangles in one copy; the first %u are used", count,
                    MaxGuestRects);
  else
    GPU_COUNTED_LOG(clear_rect_count_log, LogInfo, "gpu: %u rectangles in one clear; the first %u are used", count,
                    MaxGuestRects);
  return MaxGuestRects;
}

// The rectangle is changed in place, even when the result is false. The comparisons are negated so
// that NaN corners are refused as well.
bool ClipCopyRect(GuestCopyRect& r, float sourceWidth, float sourceHeight, float destinationWidth,
                  float destinationHeight) {
  const GuestCopyRect asked = r;
  if (!(r.x2 > r.x1) || !(r.y2 > r.y1) || !std::isfinite(r.destinationX) || !std::isfinite(r.destinationY))
    return false;
  // Source sides first, then the destination's, moving the other corner along.
  if (r.x1 < 0) r.destinationX -= r.x1, r.x1 = 0;
  if (r.y1 < 0) r.destinationY -= r.y1, r.y1 = 0;
  if (r.destinationX < 0) r.x1 -= r.destinationX, r.destinationX = 0;
  if (r.destinationY < 0) r.y1 -= r.destinationY, r.destinationY = 0;
  // The far corner is bounded last because it depends on the final near corner and destination. In
  // the example above, a destination 40 wide leaves 0 + (40 - 10) = 30 as the largest x2.
  r.x2 = std::min({r.x2, sourceWidth, r.x1 + (destinationWidth - r.destinationX)});
  r.y2 = std::min({r.y2, sourceHeight, r.y1 + (destinationHeight - r.destinationY)});
  const bool cut = r.x1 != asked.x1 || r.y1 != asked.y1 || r.x2 != asked.x2 || r.y2 != asked.y2;
  // A rectangle cut away entirely returns here, before the log line.
  if (!(r.x2 > r.x1) || !(r.y2 > r.y1)) return false;
  if (cut)
    GPU_COUNTED_LOG(copy_rect_log, LogInfo,
                    "gpu: a copy rectangle (%.0f, %.0f)-(%.0f, %.0f) reaches past its %.0fx%.0f source or its "
                    "destination; cut",
                    double(asked.x1), double(asked.y1), double(asked.x2), double(asked.y2), double(sourceWidth),
                    double(sourceHeight));
  return true;
}

// The index isn't compared with the count here; that is left to the caller.
bool GuestCopyRectAt(uint32_t count, uint32_t rects, uint32_t points, uint32_t index, float sourceWidth,
                     float sourceHeight, float destinationWidth, float destinationHeight, GuestCopyRect& out) {
  if (count && rects) {
    out = ReadGuestCopyRect(rects, points, index);
  } else {
    out = {0, 0, std::min(sourceWidth, destinationWidth), std::min(sourceHeight, destinationHeight), 0, 0};
  }
  return ClipCopyRect(out, sourceWidth, sourceHeight, destinationWidth, destinationHeight);
}

uint32_t BlitTaps(float sourceFactor, float destinationFactor) {
  const float ratio = sourceFactor / destinationFactor;
  if (!(destinationFactor > 0) || !(ratio > 1.0f)) return 1;  // NaN too
  // A ratio of 2.0005 gives 2 taps and 2.5 gives 3. The limit is tested on the float, before the
  // conversion, so a huge or infinite ratio isn't cast to an integer.
  const float taps = std::ceil(ratio - 0.001f);
  if (taps <= float(MaxBlitTaps)) return std::max(uint32_t(taps), 1u);
  GPU_COUNTED_LOG(taps_log, LogInfo, "gpu: a copy %.0f times smaller than its source is blitted with %u taps",
                  double(ratio), MaxBlitTaps);
  return MaxBlitTaps;
}

}  // namespace gpu
