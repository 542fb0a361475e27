/*
 * Pure calculations that depend on their arguments alone. The viewport computed first feeds the
 * coverage test and the pixel rectangle, which both rely on its negative height: y is the bottom
 * edge and y + height the top. Out-of-range inputs fall back to usable values instead of reporting
 * an error.
 */
#include "gpu/presentation_rules.h"

#include <algorithm>
#include <cmath>

namespace gpu::vulkan {

PictureViewport LutPassViewport(uint32_t width, uint32_t height, float aspectOverride, bool widescreen) {
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  float a = aspectOverride;
  // With a height of 0 the window's aspect cannot be divided out, so a negative override falls
  // through to the widescreen choice.
  if (height != 0 && a < 0) {
    a = W / H;
  } else if (!(a > 0)) {
    a = widescreen ? 1.7777778f : 1.3333334f;
  }
  PictureViewport v;
  if (!(a > 0)) return v;  // a zero-width window: nothing to place
  // 1920 x 1200 at 16:9: the width is held to 1920, h is 1080, y is 1140, leaving bars of 60.
  v.width = std::min(a * H, W);
  const float h = v.width / a;
  v.x = (W - v.width) / 2;
  v.y = (H - h) / 2 + h;
  v.height = -h;
  return v;
}

bool PictureCoversWindow(const PictureViewport& picture, uint32_t width, uint32_t height) {
  const float top = picture.y + picture.height;  // the height is negative
  return width > 0 && height > 0 && picture.x <= 0.5f && picture.x + picture.width >= float(width) - 0.5f &&
         top <= 0.5f && picture.y >= float(height) - 0.5f;
}

PixelRect PicturePixels(const PictureViewport& picture) {
  PixelRect r;
  r.x0 = static_cast<int32_t>(lroundf(picture.x));
  r.x1 = static_cast<int32_t>(lroundf(picture.x + picture.width));
  r.y0 = static_cast<int32_t>(lroundf(picture.y + picture.height));
  r.y1 = static_cast<int32_t>(lroundf(picture.y));
  return r;
}

HdrConstants MakeHdrConstants(bool hdrEnabled, int32_t hdrBrightness, float sdrWhite, float displayPeak,
                              uint32_t peakOverride) {
  const float peak = peakOverride != 0 ? static_cast<float>(peakOverride) : displayPeak;
  const float white = hdrEnabled ? static_cast<float>(hdrBrightness) : sdrWhite;
  HdrConstants c;
  // A NaN fails both comparisons and ends up at the lower bound.
  c.x = white >= kMinHdrWhiteNits ? std::min(white, kMaxHdrWhiteNits) : kMinHdrWhiteNits;
  // A peak at or below white, or a NaN, yields white itself.
  c.y = hdrEnabled && peak > c.x ? std::min(peak, kMaxHdrWhiteNits) : c.x;
  c.z = hdrEnabled ? 1.0f : 0.0f;
  return c;
}

uint32_t SwapchainImageCount(uint32_t minCount, uint32_t maxCount) {
  // For example, a minimum of 2 asks for 4, but a maximum of 3 lowers that to 3.
  uint32_t count = std::max(minCount + 1, 4u);
  if (maxCount != 0 && maxCount < count) count = maxCount;
  return count;
}

Extent SwapchainExtent(Extent current, Extent minimum, Extent maximum, Extent wanted) {
  if (current.width != 0xFFFFFFFFu) return current;
  // std::clamp needs ordered bounds, so a maximum below the minimum is raised to it.
  return {std::clamp(wanted.width, minimum.width, std::max(minimum.width, maximum.width)),
          std::clamp(wanted.height, minimum.height, std::max(minimum.height, maximum.height))};
}

}  // namespace gpu::vulkan
