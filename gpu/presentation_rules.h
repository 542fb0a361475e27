#pragma once
// The numbers behind what the player sees, free of Vulkan so they are tested
// natively: the picture's place in the window, the HDR pass's constants, the
// swap chain's size and image count, and target sizes at the render scale.
#include <cstdint>

namespace gpu::vulkan {

// Where the front buffer lands in a W x H swap chain: a flipped viewport
// (height negative, y at the picture's bottom edge). The bars keep the clear.
struct PictureViewport {
  float x = 0, y = 0, width = 0, height = 0;
};
// aspectOverride above 0 fixes the aspect, below 0 takes the window's, 0
// leaves it to the widescreen choice (16:9, else 4:3).
PictureViewport LutPassViewport(uint32_t width, uint32_t height, float aspectOverride, bool widescreen);

// Whether the picture covers the centre of every pixel of a W x H window:
// then there are no bars to clear.
bool PictureCoversWindow(const PictureViewport& picture, uint32_t width, uint32_t height);

// The picture's pixels in the window, top-down: x0, y0 inclusive, x1, y1
// exclusive, rounded to the nearest edge.
struct PixelRect {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
PixelRect PicturePixels(const PictureViewport& picture);

// Brightness of full white in HDR output is clamped to this range when used:
// the pass divides by it.
constexpr float kMinHdrWhiteNits = 1.0f;
constexpr float kMaxHdrWhiteNits = 10000.0f;

// p0 of the HDR output pass: x nits of full white, y highlight peak (never
// below x), z 1 when HDR output is on, w 0.
struct HdrConstants {
  float x = 0, y = 0, z = 0, w = 0;
};
HdrConstants MakeHdrConstants(bool hdrEnabled, int32_t hdrBrightness, float sdrWhite, float displayPeak,
                              uint32_t peakOverride);

// max(minCount + 1, 4), lowered to maxCount when that is set and smaller.
uint32_t SwapchainImageCount(uint32_t minCount, uint32_t maxCount);

struct Extent {
  uint32_t width = 0, height = 0;
};
// The surface's current extent when it fixes one (width not 0xFFFFFFFF),
// else the wanted size clamped into [min, max].
Extent SwapchainExtent(Extent current, Extent minimum, Extent maximum, Extent wanted);


}  // namespace gpu::vulkan
