// The guest's rectangle copies: in guest memory while the source holds no
// GPU output, an image copy between targets of one format at scale 1, and a
// scaled draw through the blit pass otherwise.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <algorithm>
#include <cmath>

#include "gpu/copy_rects.h"
#include "gpu/draw_helpers.h"
#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "gpu/vulkan/pass_shaders.h"
#include "gpu/pipeline_tables.h"

namespace gpu {

namespace {

// Targets hold B8G8R8A8 images; other formats have no pass of their own.
uint32_t TargetPassFormat(uint32_t format) { return format == 87 ? VulkanFormatFromDxgi(format) : 0; }

}  // namespace

VkPipeline VulkanBackend::BlitPipeline(uint32_t colourFormat) {
  PassDescription pass;
  pass.hlsl = vulkan::BlitPassHlsl;
  pass.vsEntry = "vs";
  pass.psEntry = "psmain";
  pass.colorFormat = colourFormat;
  return PassPipeline(pass);
}

void VulkanBackend::CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count,
                              uint32_t rects, uint32_t points, float scaleX, float scaleY) {
  if (!initialised_) return;
  ScopedPerfTimer timer(&Perf().copy, PerfEnabled());
  count = BoundGuestRectCount(count, RectUse::Copy);
  Target* from = FindTarget(source);
  if (capture_.file) {
    std::fprintf(capture_.file, "%04u copy %08X %s to %08X\n", capture_.events++, source.data,
                 !from ? "memory" : from->drawn ? "target" : "idle target", destination.data);
  }
  if (!from || !from->drawn) {
    // Guest memory holds the source's pixels: copy there, then show the
    // destination's new pixels in its target, if it has one.
    if (!CopyRectsOnCpu(source, destination, count, rects, points)) return;
    if (Target* to = FindTarget(destination)) UploadCpuPixels(*to, destination);
    return;
  }
  Target* to = EnsureTarget(destination, false);
  // Making the destination remakes a target of another size at its address,
  // which may be the source's: the source is looked up again.
  from = FindTarget(source);
  if (!to || !from || to == from) return;
  // Pixels the processor wrote into either surface go in first: the copy
  // reads the source's image, and once the destination is marked drawn, a
  // later look would take the whole surface from guest memory over the copy.
  if (GuestPixelsChanged(*from)) UploadCpuPixels(*from, source);
  if (GuestPixelsChanged(*to)) UploadCpuPixels(*to, destination);
  if (scaleX == 1.0f && scaleY == 1.0f && from->format == to->format) {
    CopyTargetImage(*from, *to, count, rects, points);
  } else {
    CopyTargetScaled(*from, *to, count, rects, points, scaleX, scaleY);
  }
  to->drawn = 1;
  if (capture_.file) {
    char name[32];
    std::snprintf(name, sizeof name, "%04u_copy_%08X", capture_.events, to->address);
    DumpTarget(to->image, to->width, to->height, 1.0f, name);
  }
}

void VulkanBackend::CopyTargetImage(Target& source, Target& destination, uint32_t count, uint32_t rects,
                                    uint32_t points) {
  Transition(source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  Transition(destination.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EndRendering();
  const float f = float(destination.hostWidth) / float(destination.width);
  const vulkan::CopySide from{source.hostWidth, source.hostHeight};
  const vulkan::CopySide to{destination.hostWidth, destination.hostHeight};
  const uint32_t n = rects && count ? count : 1;
  std::vector<VkImageCopy> regions;
  for (uint32_t i = 0; i < n; ++i) {
    GuestCopyRect r;
    vulkan::CopyRegion region;
    if (!GuestCopyRectAt(count, rects, points, i, float(source.width), float(source.height),
                         float(destination.width), float(destination.height), r) ||
        !vulkan::ClipGuestCopyRegion(r, f, from, to, region))
      continue;
    VkImageCopy copy = {};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.srcOffset = {region.sourceX, region.sourceY, 0};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstOffset = {region.destinationX, region.destinationY, 0};
    copy.extent = {region.width, region.height, 1};
    regions.push_back(copy);
  }
  if (regions.empty()) return;
  vkCmdCopyImage(Slot().draw, source.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination.image.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
}

void VulkanBackend::CopyTargetScaled(Target& source, Target& destination, uint32_t count, uint32_t rects,
                                     uint32_t points, float scaleX, float scaleY) {
  Transition(source.image, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  BeginRendering(&destination.image, nullptr);
  // The source as the destination sees it, in guest pixels.
  const float sW = float(source.width) * scaleX, sH = float(source.height) * scaleY;
  if (!(sW > 0) || !(sH > 0)) return;
  const float sourceFactor = float(source.hostWidth) / sW;
  const float d = float(destination.hostWidth) / float(destination.width);
  const uint32_t samples = BlitTaps(sourceFactor, d);
  const uint32_t format = TargetPassFormat(destination.format);
  const VkPipeline pipeline = format ? BlitPipeline(format) : VK_NULL_HANDLE;
  if (!pipeline) return;
  const uint32_t n = rects && count ? count : 1;
  for (uint32_t i = 0; i < n; ++i) {
    GuestCopyRect r;
    if (!GuestCopyRectAt(count, rects, points, i, sW, sH, float(destination.width), float(destination.height), r))
      continue;
    const float p0x = r.destinationX * d, p0y = r.destinationY * d;
    const float sizeX = (r.x2 - r.x1) * d, sizeY = (r.y2 - r.y1) * d;
    const int32_t x0 = std::max(TruncateToInt32(p0x), 0), y0 = std::max(TruncateToInt32(p0y), 0);
    const int32_t x1 = std::min(TruncateToInt32(double(p0x) + sizeX), int32_t(destination.hostWidth));
    const int32_t y1 = std::min(TruncateToInt32(double(p0y) + sizeY), int32_t(destination.hostHeight));
    if (x1 <= x0 || y1 <= y0) continue;
    const VkViewport viewport = {p0x, p0y + sizeY, sizeX, -sizeY, 0, 1};
    const VkRect2D scissor = {{x0, y0}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
    vkCmdSetViewport(Slot().draw, 0, 1, &viewport);
    vkCmdSetScissor(Slot().draw, 0, 1, &scissor);
    const float constants[8] = {r.x1 / sW, r.y1 / sH, (r.x2 - r.x1) / sW, (r.y2 - r.y1) / sH, 0, 1, float(samples), 1};
    const VkImageView views[4] = {source.image.view, lut_.view, VK_NULL_HANDLE, VK_NULL_HANDLE};
    DrawPass(pipeline, constants, sizeof constants, views);
  }
}

}  // namespace gpu
