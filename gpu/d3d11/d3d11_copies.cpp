// CopyRects: between host targets on the GPU when the source holds GPU work
// (a direct copy at the render scale, or a scaled draw that averages the
// source's samples), else in guest memory with the destination's host target
// refreshed from it.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "gpu/copy_rects.h"
#include "gpu/guest_memory.h"
#include "gpu/host_limits.h"
#include "gpu/perf_counters.h"
#include "gpu/copy_rules.h"
#include "host/log.h"

namespace gpu {

namespace {

std::atomic<uint32_t> skippedCopies{0};

}  // namespace

void D3D11Backend::CopyDirect(Target& src, Target& dst, uint32_t count, uint32_t rects, uint32_t points) {
  // Guest rectangles in host pixels of the destination, clipped to both targets.
  const float factor = float(dst.hostWidth) / float(dst.width);
  const vulkan::CopySide from{src.hostWidth, src.hostHeight}, to{dst.hostWidth, dst.hostHeight};
  for (uint32_t i = 0; i < ((count && rects) ? count : 1); ++i) {
    GuestCopyRect r;
    vulkan::CopyRegion region;
    if (!GuestCopyRectAt(count, rects, points, i, float(src.width), float(src.height), float(dst.width),
                         float(dst.height), r) ||
        !vulkan::ClipGuestCopyRegion(r, factor, from, to, region))
      continue;
    const D3D11_BOX box = {UINT(region.sourceX), UINT(region.sourceY), 0, UINT(region.sourceX) + region.width,
                           UINT(region.sourceY) + region.height, 1};
    context_->CopySubresourceRegion(dst.texture.Get(), 0, UINT(region.destinationX), UINT(region.destinationY), 0,
                                    src.texture.Get(), 0, &box);
  }
  dst.drawnSinceReadBack = 1;
  if (capture_.file) {
    char name[32];
    std::snprintf(name, sizeof name, "%04u_copy_%08X", capture_.events, dst.dataAddress);
    DumpTarget(dst.srv.Get(), dst.width, dst.height, 1.0f, name);
  }
}

void D3D11Backend::CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                             uint32_t points, float scaleX, float scaleY) {
  if (!initialised_) return;
  count = BoundGuestRectCount(count, RectUse::Copy);
  ScopedPerfTimer timer(&Perf().copy, PerfEnabled());
  Target* src = FindTarget(source, false);
  if (capture_.file)
    std::fprintf(capture_.file, "%04u copy %08X %s to %08X\n", capture_.events++, source.data,
                 src ? (src->drawnSinceReadBack ? "target" : "idle target") : "memory", destination.data);
  if (!src || !src->drawnSinceReadBack) {
    if (CopyRectsOnCpu(source, destination, count, rects, points)) {
      if (Target* dst = FindTarget(destination, false)) UploadCpuPixels(*dst, destination);
    } else if (skippedCopies.fetch_add(1) < 8) {
      Log(LogInfo, "d3d11: CopyRects %08X to %08X skipped", source.data, destination.data);
    }
    return;
  }
  Target* dst = EnsureTarget(destination, false);
  // EnsureTarget drops a target of the same address at another size: find the source again.
  src = FindTarget(source, false);
  if (!dst || !src || dst == src) return;
  // Pixels the processor wrote into either surface go in first: the copy
  // reads the source's image, and once the destination is marked drawn, a
  // later look would take the whole surface from guest memory over the copy.
  if (TextureChanged(*src)) UploadCpuPixels(*src, source);
  if (TextureChanged(*dst)) UploadCpuPixels(*dst, destination);
  const uint32_t rectCount = (count && rects) ? count : 1;
  if (scaleX == 1.0f && scaleY == 1.0f) {
    CopyDirect(*src, *dst, count, rects, points);
    return;
  }
  const float extentX = scaleX * float(src->width), extentY = scaleY * float(src->height);
  if (!(extentX > 0) || !(extentY > 0)) return;
  const float dstScale = float(dst->hostWidth) / float(dst->width);
  const float samples = float(BlitTaps(float(src->hostWidth) / extentX, dstScale));
  for (uint32_t i = 0; i < rectCount; ++i) {
    GuestCopyRect r;
    if (!GuestCopyRectAt(count, rects, points, i, extentX, extentY, float(dst->width), float(dst->height), r))
      continue;
    const float x = r.destinationX * dstScale, y = r.destinationY * dstScale;
    const float w = (r.x2 - r.x1) * dstScale, h = (r.y2 - r.y1) * dstScale;
    const D3D11_RECT scissor = {LONG(TruncateToInt32(x)), LONG(TruncateToInt32(y)),
                                LONG(std::min<int64_t>(dst->hostWidth, TruncateToInt32(double(x) + w))),
                                LONG(std::min<int64_t>(dst->hostHeight, TruncateToInt32(double(y) + h)))};
    if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) continue;
    const float constants[8] = {r.x1 / extentX, r.y1 / extentY, (r.x2 - r.x1) / extentX, (r.y2 - r.y1) / extentY,
                                0, 1, samples, 1};
    DrawBlit(dst->rtv.Get(), {x, y, w, h, 0, 1}, src->srv.Get(), constants, &scissor);
  }
  dst->drawnSinceReadBack = 1;
}

}  // namespace gpu
