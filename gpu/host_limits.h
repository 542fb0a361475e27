#pragma once
// Guest sizes held inside what the graphics API takes, before any create or
// draw: texture sides, the sampler's first mip level, target sizes at high
// render scales, copy rectangles and their count, and the blit's taps. The
// rules are shared; the device's own limits come from each renderer. Every
// clamp or refusal of guest data writes a counted log line.
#include <cstdint>

#include "gpu/draw_helpers.h"
#include "gpu/texture_formats.h"

namespace gpu {

// The sides a renderer's device takes (Direct3D's feature-level 11 figures
// unless the device says otherwise).
struct HostLimits {
  uint32_t imageSide = 16384;   // 2D images and cube faces
  uint32_t volumeSide = 2048;   // each side of a volume
};

// Whether a host texture of `width` x `height` for `desc` (its depth and
// faces from the description) fits the device; false with a counted line.
bool TextureFitsHost(const texturedumper::TextureDesc& desc, uint32_t width, uint32_t height,
                     const HostLimits& limits);

// A stage's MAXMIPLEVEL held at the last level of a texture of `levels`
// levels, so that the sampler's first level never lies past its last.
uint32_t ClampMaxMipLevel(uint32_t maxMipLevel, uint32_t levels);

struct HostExtent {
  uint32_t width = 1, height = 1;
};
// The most pixels one target's host image takes: 2^25, 128 MB of B8G8R8A8
// (its depth buffer as much again or twice that). A 7680 x 4320 output's
// full-screen target fits it, so every output a display offers draws at its
// asked scale; what lies beyond (render_percent 400 on a 2160-row output
// makes a 640 x 480 target 11520 x 8640, near 400 MB before its depth) would
// take the memory of every other target and texture and gains nothing a
// display shows.
inline constexpr uint64_t MaxTargetHostPixels = uint64_t(1) << 25;
// A target's host size at a render scale (rounded, at least 1), scaled down
// as a whole when a side would exceed `imageSide` or the image
// MaxTargetHostPixels (a counted line for each).
HostExtent FitTargetHostSize(uint32_t width, uint32_t height, float scale, uint32_t imageSide);

// The most rectangles one copy or clear takes from guest memory; a larger
// count is cut to it, with a counted line of each kind's own, so that a run
// of oversized copies does not silence the clears.
inline constexpr uint32_t MaxGuestRects = 4096;
enum class RectUse { Copy, Clear };
uint32_t BoundGuestRectCount(uint32_t count, RectUse list);

// A copy rectangle cut to the source as the destination sees it
// (sourceWidth x sourceHeight guest pixels) and to the destination, its
// destination point moved with the cut (a counted line when the guest's
// rectangle reached past either); false when nothing is left.
bool ClipCopyRect(GuestCopyRect& rect, float sourceWidth, float sourceHeight, float destinationWidth,
                  float destinationHeight);
// Rectangle `index` of a copy (the whole source, as far as the destination
// reaches, when the list or the count is 0) read from guest memory and cut
// by ClipCopyRect; scaled and unscaled copies share this one rule. False when
// nothing is left.
bool GuestCopyRectAt(uint32_t count, uint32_t rects, uint32_t points, uint32_t index, float sourceWidth,
                     float sourceHeight, float destinationWidth, float destinationHeight, GuestCopyRect& out);

// The blit's taps per axis for a scaled copy whose source has `sourceFactor`
// host pixels per guest pixel of the destination, drawn into
// `destinationFactor`: the ceiling of their ratio less a little (rounding
// noise adds no tap), at least 1 and at most MaxBlitTaps (a counted line
// when held there).
inline constexpr uint32_t MaxBlitTaps = 16;
uint32_t BlitTaps(float sourceFactor, float destinationFactor);

// A change of render scale keeps every target and what it holds: each target
// of the renderer's map whose host size at `scale` (FitTargetHostSize within
// `imageSide`) differs from its own is made again at that size and drawn from
// its old self by `remake(target, host, taps)`, the renderer's share: it
// sets the target's host size once made, and leaves the target as it was
// when it cannot make it. `taps` is the blit's taps per axis for a colour
// image drawn down.
template <class Targets, class Remake>
void RemakeTargetsAtScale(Targets& targets, float scale, uint32_t imageSide, Remake&& remake) {
  for (auto& [key, target] : targets) {
    const HostExtent host = FitTargetHostSize(target.width, target.height, scale, imageSide);
    if (host.width == target.hostWidth && host.height == target.hostHeight) continue;
    remake(target, host, BlitTaps(float(target.hostWidth), float(host.width)));
  }
}

}  // namespace gpu
