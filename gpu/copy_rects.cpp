#include "gpu/copy_rects.h"

#include <algorithm>
#include <cstring>

#include "gpu/guest_memory.h"
#include "gpu/texture_level.h"
#include "gpu/write_stamps.h"
#include "host/log.h"

namespace gpu {
namespace {

using texturedumper::TextureDesc;

CountedLog outside_log;

// One side of the copy: how an element (a texel, or a 4 x 4 block) is found.
struct Side {
  TextureDesc desc;
  bool compressed = false;
  MortonMasks masks;
  int64_t columns = 0, rows = 0;  // in elements
  uint32_t blocksAcross = 0;
  uint8_t* bytes = nullptr;

  uint64_t Offset(uint32_t column, uint32_t row, uint32_t unit) const {
    if (compressed) return (uint64_t(row) * blocksAcross + column) * unit;
    if (desc.linear) return uint64_t(row) * desc.pitch + uint64_t(column) * unit;
    return uint64_t(Deposit(column, masks.x) | Deposit(row, masks.y)) * unit;
  }
};

bool Prepare(Side& side, uint32_t e, uint32_t unit) {
  side.masks = MortonMasksFor(side.desc.width, side.desc.height, 1);
  side.columns = (int64_t(side.desc.width) + e - 1) / e;
  side.rows = (int64_t(side.desc.height) + e - 1) / e;
  side.blocksAcross = (side.desc.width + 3) >> 2;
  // Offsets grow with row and column, so the last element bounds them all.
  const uint64_t end = side.Offset(uint32_t(side.columns - 1), uint32_t(side.rows - 1), unit) + unit;
  side.bytes = GuestWritableSpan(side.desc.data, end);
  return side.bytes != nullptr;
}

int32_t Load(const uint8_t* p, uint32_t word) {
  int32_t v;
  std::memcpy(&v, p + 4 * word, 4);
  return v;
}

enum class Outcome { Refused, Outside, Copied };

// The copy itself. The render thread replays it long after the game's call,
// and another guest thread may free either texture or the lists meanwhile:
// every check and every touch is one step under the hold, which the caller's
// log line and its work on the GPU come after.
Outcome CopyRectsHeld(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                      uint32_t points) {
  const GuestMemoryHold hold;
  Side src, dst;
  if (!source.header || !destination.header || !DescribeGuestTexture(source.header, src.desc) ||
      !DescribeGuestTexture(destination.header, dst.desc))
    return Outcome::Refused;
  const TextureFormat& from = FindTextureFormat(src.desc.format);
  const TextureFormat& to = FindTextureFormat(dst.desc.format);
  if (from.compressed != to.compressed) return Outcome::Refused;
  uint32_t unit, e;
  if (from.compressed) {
    if (src.desc.format != dst.desc.format || from.bits < 8 || from.bits != to.bits) return Outcome::Refused;
    unit = from.bits;
    e = 4;
  } else {
    if (from.bits < 8 || from.bits != to.bits) return Outcome::Refused;
    unit = from.bits / 8;
    e = 1;
  }
  src.compressed = dst.compressed = from.compressed;

  const bool whole = rects == 0 || count == 0;
  const uint32_t n = whole ? 1 : count;
  const uint8_t* rectList = whole ? nullptr : GuestSpan(rects, uint64_t(n) * 16);
  const uint8_t* pointList = (whole || points == 0) ? nullptr : GuestSpan(points, uint64_t(n) * 8);
  if (!Prepare(src, e, unit) || !Prepare(dst, e, unit) || (!whole && !rectList) ||
      (!whole && points && !pointList))
    return Outcome::Outside;

  const int32_t edge = int32_t(e);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t left = 0, top = 0, right = int32_t(src.desc.width), bottom = int32_t(src.desc.height);
    if (rectList) {
      left = Load(rectList, 4 * i);
      top = Load(rectList, 4 * i + 1);
      right = Load(rectList, 4 * i + 2);
      bottom = Load(rectList, 4 * i + 3);
    }
    const int32_t px = pointList ? Load(pointList, 2 * i) : left;
    const int32_t py = pointList ? Load(pointList, 2 * i + 1) : top;
    const int64_t firstRow = std::max<int64_t>(top / edge, 0);
    const int64_t endRow = std::min<int64_t>((int64_t(bottom) + edge - 1) / edge, src.rows);
    const int64_t firstColumn = std::max<int64_t>(left / edge, 0);
    const int64_t endColumn = std::min<int64_t>((int64_t(right) + edge - 1) / edge, src.columns);
    if (firstRow >= endRow || firstColumn >= endColumn) continue;
    const int64_t rowShift = int64_t(py / edge) - top / edge;
    const int64_t columnShift = int64_t(px / edge) - left / edge;
    for (int64_t r = firstRow; r < endRow; ++r) {
      const int64_t dr = r + rowShift;
      if (dr < 0 || dr >= dst.rows) continue;
      for (int64_t c = firstColumn; c < endColumn; ++c) {
        const int64_t dc = c + columnShift;
        if (dc < 0 || dc >= dst.columns) continue;
        std::memmove(dst.bytes + dst.Offset(uint32_t(dc), uint32_t(dr), unit),
                     src.bytes + src.Offset(uint32_t(c), uint32_t(r), unit), unit);
      }
    }
  }
  return Outcome::Copied;
}

}  // namespace

bool CopyRectsOnCpu(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count,
                    uint32_t rects, uint32_t points) {
  switch (CopyRectsHeld(source, destination, count, rects, points)) {
    case Outcome::Refused: return false;
    case Outcome::Outside:
      GPU_COUNTED_LOG(outside_log, LogWarning,
                      "gpu: a CPU copy from %08X to %08X reaches outside guest memory; skipped", source.header,
                      destination.header);
      return false;
    case Outcome::Copied: break;
  }
  BumpWriteStamp(destination.header);
  return true;
}

}  // namespace gpu
