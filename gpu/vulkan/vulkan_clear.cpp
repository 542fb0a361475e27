// The guest's clear: colour, depth and stencil of the draw state's targets,
// batched into one attachment clear per target, or, when some colour
// channels are masked, a full-screen pass whose write mask keeps them.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include "gpu/draw_helpers.h"
#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "gpu/vulkan/pass_shaders.h"

namespace gpu {

namespace {

constexpr uint32_t kColourFlags = ClearRed | ClearGreen | ClearBlue | ClearAlpha;

}  // namespace

void VulkanBackend::Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color,
                          float z, uint32_t stencil) {
  if (!initialised_) return;
  ScopedPerfTimer timer(&Perf().clear, PerfEnabled());
  if (rects) count = BoundGuestRectCount(count, RectUse::Clear);
  if (capture_.file) {
    DumpBoundTargets(state.target.header, state.target.data);
    std::fprintf(capture_.file, "%04u clear rt %08X ds %08X flags %X color %08X z %.3f\n", capture_.events++,
                 state.target.data, state.depthSurface.data, flags, color, z);
  }
  Target* colour = (flags & kColourFlags) ? EnsureTarget(state.target, false) : nullptr;
  Target* depth = (flags & (ClearDepth | ClearStencil)) ? EnsureTarget(state.depthSurface, true) : nullptr;
  for (Target* target : {colour, depth}) {
    if (!target) continue;
    // Without rectangles the viewport; a viewport never set means the whole
    // surface, as the game's library starts it.
    TargetRecord record = RecordOf(*target);
    std::vector<VkClearRect> areas;
    auto add = [&](int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
      const std::array<int32_t, 4> r = ScaleClearRect(record, x1, y1, x2, y2);
      if (r[2] > r[0] && r[3] > r[1]) {
        areas.push_back({{{r[0], r[1]}, {uint32_t(r[2] - r[0]), uint32_t(r[3] - r[1])}}, 0, 1});
      }
    };
    if (!rects || count == 0) {
      const DrawState::Viewport& v = state.viewport;
      if (v.width == 0 || v.height == 0) {
        add(0, 0, int32_t(target->width), int32_t(target->height));
      } else {
        add(int32_t(v.x), int32_t(v.y), int32_t(v.x + v.width), int32_t(v.y + v.height));
      }
    } else {
      for (uint32_t i = 0; i < count; ++i) add(rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2);
    }
    KeepRecord(*target, record);
    // A partial clear keeps what the game wrote with the processor.
    if (target == colour && GuestPixelsChanged(*target)) UploadCpuPixels(*target, state.target);
    target->drawn = 1;
    if (areas.empty()) continue;
    const uint32_t mask = (flags >> 4) & 0xF;
    if (target == depth || mask == 0xF) {
      ClearAttachments(*target, flags, color, z, stencil, areas);
    } else {
      ClearMasked(*target, color, mask, areas);
    }
  }
}

void VulkanBackend::ClearAttachments(Target& target, uint32_t flags, uint32_t color, float z, uint32_t stencil,
                                     const std::vector<VkClearRect>& areas) {
  VkClearAttachment attachment = {};
  // The rendering under way serves when it holds the target over all of it:
  // a depth buffer larger than the colour target it renders with lies partly
  // outside its area.
  const Image* area = renderingColour_ ? renderingColour_ : renderingDepth_;
  const bool current = renderingActive_ && (renderingColour_ == &target.image || renderingDepth_ == &target.image) &&
                       area->width >= target.image.width && area->height >= target.image.height;
  if (target.depth) {
    attachment.aspectMask = ((flags & ClearDepth) ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) |
                            ((flags & ClearStencil) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    attachment.clearValue.depthStencil = {vulkan::ClearDepth(z), stencil & 0xFF};
    if (!current) BeginRendering(nullptr, &target.image);
  } else {
    const Float4 c = ColorToFloat4(color);
    attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    attachment.colorAttachment = 0;
    attachment.clearValue.color = {{c[0], c[1], c[2], c[3]}};
    // The whole image: a pass that clears as it loads, which a driver can
    // clear tile by tile where an attachment clear may fill the image on the
    // processor after waiting for the draws before it (lavapipe does so).
    const VkRect2D& area = areas[0].rect;
    if (areas.size() == 1 && area.offset.x == 0 && area.offset.y == 0 && area.extent.width == target.image.width &&
        area.extent.height == target.image.height) {
      BeginRendering(&target.image, nullptr, &attachment.clearValue.color);
      return;
    }
    if (!current) BeginRendering(&target.image, nullptr);
  }
  vkCmdClearAttachments(Slot().draw, 1, &attachment, static_cast<uint32_t>(areas.size()), areas.data());
}

void VulkanBackend::ClearMasked(Target& target, uint32_t color, uint32_t mask,
                                const std::vector<VkClearRect>& areas) {
  PassDescription pass;
  pass.hlsl = vulkan::ClearPassHlsl;
  pass.vsEntry = "vs";
  pass.psEntry = "psmain";
  pass.colorFormat = target.image.format;
  pass.writeMask = mask;
  const VkPipeline pipeline = PassPipeline(pass);
  if (!pipeline) return;
  BeginRendering(&target.image, nullptr);
  SetPassViewport(target.hostWidth, target.hostHeight);
  const Float4 colour = ColorToFloat4(color);
  for (const VkClearRect& area : areas) {
    vkCmdSetScissor(Slot().draw, 0, 1, &area.rect);
    DrawPass(pipeline, colour.data(), sizeof(float) * 4, nullptr);
  }
}

}  // namespace gpu
