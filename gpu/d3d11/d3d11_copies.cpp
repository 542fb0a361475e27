// CopyRects: between host targets on the GPU when the source holds GPU work
// (a direct copy at the render scale, or a scaled draw that averages the
// source's samples), else in guest memory with the destination's host target
// refreshed from it.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <algorithm>
#include <atomic>
#include <cmath>

#include "gpu/copy_rects.h"
#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

namespace {

std::atomic<uint32_t> skippedCopies{0};

}  // namespace

void D3D11Backend::CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                             uint32_t points, float scaleX, float scaleY) {
  if (!initialised_) return;
  Target* src = FindTarget(source, false);
  if (!src || !src->drawnSinceReadBack) {
    if (CopyRectsOnCpu(source, destination, count, rects, points)) {
      if (Target* dst = FindTarget(destination, false)) UploadCpuPixels(*dst, destination);
    } else if (skippedCopies.fetch_add(1) < 8) {
      Log(LogInfo, "d3d11: CopyRects %08X to %08X skipped", source.data, destination.data);
    }
    return;
  }
  Target* dst = EnsureTarget(destination, false);
  // EnsureTarget may have remade the map's storage: find the source again.
  src = FindTarget(source, false);
  if (!dst || !src || dst == src) return;
  const uint32_t rectCount = (count && rects) ? count : 1;
  if (scaleX == 1.0f && scaleY == 1.0f) {
    const float factor = float(dst->hostWidth) / float(dst->width);
    for (uint32_t i = 0; i < rectCount; ++i) {
      D3D11_BOX box = {0, 0, 0, std::min(dst->hostWidth, src->hostWidth), std::min(dst->hostHeight, src->hostHeight), 1};
      int64_t x = 0, y = 0;
      if (count && rects) {
        const GuestRect r = ReadGuestRect(rects, i);
        const int32_t left = ScaleCoordinate(uint32_t(r.x1), factor), top = ScaleCoordinate(uint32_t(r.y1), factor);
        const int32_t right = ScaleCoordinate(uint32_t(r.x2), factor), bottom = ScaleCoordinate(uint32_t(r.y2), factor);
        if (left < 0 || top < 0) continue;
        box.left = uint32_t(left);
        box.top = uint32_t(top);
        box.right = uint32_t(std::clamp<int64_t>(right, 0, src->hostWidth));
        box.bottom = uint32_t(std::clamp<int64_t>(bottom, 0, src->hostHeight));
        x = left;
        y = top;
        if (points) {
          const GuestPoint p = ReadGuestPoint(points, i);
          x = ScaleCoordinate(uint32_t(p.x), factor);
          y = ScaleCoordinate(uint32_t(p.y), factor);
        }
      }
      if (box.right <= box.left || box.bottom <= box.top || x < 0 || y < 0 || x >= dst->hostWidth ||
          y >= dst->hostHeight)
        continue;
      box.right = uint32_t(std::min<int64_t>(box.right, box.left + dst->hostWidth - x));
      box.bottom = uint32_t(std::min<int64_t>(box.bottom, box.top + dst->hostHeight - y));
      context_->CopySubresourceRegion(dst->texture.Get(), 0, UINT(x), UINT(y), 0, src->texture.Get(), 0, &box);
    }
    dst->drawnSinceReadBack = 1;
    return;
  }
  const float extentX = scaleX * float(src->width), extentY = scaleY * float(src->height);
  if (!(extentX > 0) || !(extentY > 0)) return;
  const float dstScale = float(dst->hostWidth) / float(dst->width);
  const float samples = std::ceil(std::max(1.0f, (float(src->hostWidth) / extentX) / dstScale) - 0.001f);
  for (uint32_t i = 0; i < rectCount; ++i) {
    GuestCopyRect r;
    if (count && rects) {
      r = ReadGuestCopyRect(rects, points, i);
    } else {
      r.x2 = std::min(float(dst->width), extentX);
      r.y2 = std::min(float(dst->height), extentY);
    }
    if (!(r.x2 > r.x1) || !(r.y2 > r.y1)) continue;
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
