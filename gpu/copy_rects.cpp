#include "gpu/copy_rects.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "gpu/guest_memory.h"
#include "gpu/texture_level.h"
#include "gpu/write_stamps.h"
#include "host/log.h"

namespace gpu {
namespace {

using texturedumper::TextureDesc;

CountedLog outside_log;

// One side of the copy. An element (a texel, or a 4 x 4 block) lies at
// columns[column] + rows[row] bytes from the texture's first: in rows for a
// linear or compressed texture, in Morton order for a swizzled one, whose x
// and y bits never share a position.
struct Side {
  TextureDesc desc;
  int64_t columnCount = 0, rowCount = 0;  // in elements
  uint64_t end = 0;                       // bytes from the first element past the last
  bool contiguousColumns = false;         // element c + 1 follows element c
  MortonMasks masks;                      // zero for a linear or compressed texture
  std::vector<uint32_t> columns, rows;
  uint8_t* bytes = nullptr;               // valid while a piece holds guest memory
};

// Offsets of `count` steps along one axis: `step` bytes apart, or the
// Morton positions of `mask` (each the next value of the masked bits).
void FillAxis(std::vector<uint32_t>& axis, int64_t count, uint32_t mask, uint64_t step, uint32_t unit) {
  axis.resize(size_t(count));
  uint32_t morton = 0;
  for (int64_t i = 0; i < count; ++i) {
    axis[size_t(i)] = mask ? morton * unit : uint32_t(uint64_t(i) * step);
    morton = ((morton | ~mask) + 1) & mask;
  }
}

// What the side's header says, and whether its elements lie in guest memory
// now (a first look: each piece of the copy looks again under its hold).
bool Describe(Side& side, bool compressed, uint32_t e, uint32_t unit) {
  const TextureDesc& d = side.desc;
  side.columnCount = (int64_t(d.width) + e - 1) / e;
  side.rowCount = (int64_t(d.height) + e - 1) / e;
  const uint64_t lastColumn = uint64_t(side.columnCount - 1), lastRow = uint64_t(side.rowCount - 1);
  if (compressed || d.linear) {
    side.contiguousColumns = true;
    const uint64_t rowBytes = compressed ? uint64_t((d.width + 3) >> 2) * unit : d.pitch;
    // Offsets grow with row and column, so the last element bounds them all.
    side.end = lastRow * rowBytes + lastColumn * unit + unit;
    if (!GuestSpan(d.data, side.end)) return false;
    FillAxis(side.columns, side.columnCount, 0, unit, unit);
    FillAxis(side.rows, side.rowCount, 0, rowBytes, unit);
  } else {
    side.masks = MortonMasksFor(d.width, d.height, 1);
    side.end = uint64_t(Deposit(uint32_t(lastColumn), side.masks.x) | Deposit(uint32_t(lastRow), side.masks.y)) * unit +
               unit;
    if (!GuestSpan(d.data, side.end)) return false;
    FillAxis(side.columns, side.columnCount, side.masks.x, 0, unit);
    FillAxis(side.rows, side.rowCount, side.masks.y, 0, unit);
  }
  return true;
}

int32_t Load(const uint8_t* p, uint32_t word) {
  int32_t v;
  std::memcpy(&v, p + 4 * word, 4);
  return v;
}

// The copy holds guest memory one piece at a time, each piece checking both
// textures (and the lists) again: another guest thread may free any of them
// between two pieces, and a free waits for a piece, never for the copy.
class Pieces {
 public:
  Pieces(Side& source, Side& destination, uint32_t rects, uint32_t points, uint32_t count)
      : source_(source), destination_(destination), rects_(rects), points_(points), count_(count) {}
  // Room for `bytes` more under the hold: the current piece when it has
  // it, else a new one. False when either texture or list is gone.
  bool Take(uint64_t bytes) {
    if (hold_ && spent_ + bytes <= GuestHoldPieceBytes) {
      spent_ += bytes;
      return true;
    }
    hold_.reset();
    hold_.emplace();
    spent_ = bytes;
    source_.bytes = GuestWritableSpan(source_.desc.data, source_.end);
    destination_.bytes = GuestWritableSpan(destination_.desc.data, destination_.end);
    rectList_ = rects_ ? GuestSpan(rects_, uint64_t(count_) * 16) : nullptr;
    pointList_ = points_ ? GuestSpan(points_, uint64_t(count_) * 8) : nullptr;
    return source_.bytes && destination_.bytes && (!rects_ || rectList_) && (!points_ || pointList_);
  }
  // Valid after Take, while the piece lasts.
  const uint8_t* RectList() const { return rectList_; }
  const uint8_t* PointList() const { return pointList_; }

 private:
  Side &source_, &destination_;
  uint32_t rects_, points_, count_;
  std::optional<GuestMemoryHold> hold_;
  uint64_t spent_ = 0;
  const uint8_t* rectList_ = nullptr;
  const uint8_t* pointList_ = nullptr;
};

// The elements a rectangle moves: `width` x `height` of them, from (column,
// row) of the source to (column + columnShift, row + rowShift) of the
// destination.
struct Region {
  int64_t column = 0, row = 0, width = 0, height = 0;
  int64_t columnShift = 0, rowShift = 0;
};

// One row of elements, one at a time through a copy of each, so that an
// element whose bytes the source shares with the destination is read whole
// before it is written, as a move of each element in turn.
template <uint32_t Unit>
void CopyRowElements(uint8_t* to, const uint32_t* toColumns, const uint8_t* from, const uint32_t* fromColumns,
                     int64_t count, uint32_t unit) {
  for (int64_t i = 0; i < count; ++i) {
    if constexpr (Unit != 0) {
      uint8_t element[Unit];
      std::memcpy(element, from + fromColumns[i], Unit);
      std::memcpy(to + toColumns[i], element, Unit);
    } else {
      std::memmove(to + toColumns[i], from + fromColumns[i], unit);
    }
  }
}

void CopyRow(uint8_t* to, const uint32_t* toColumns, const uint8_t* from, const uint32_t* fromColumns, int64_t count,
             uint32_t unit) {
  switch (unit) {
    case 1: return CopyRowElements<1>(to, toColumns, from, fromColumns, count, unit);
    case 2: return CopyRowElements<2>(to, toColumns, from, fromColumns, count, unit);
    case 4: return CopyRowElements<4>(to, toColumns, from, fromColumns, count, unit);
    case 8: return CopyRowElements<8>(to, toColumns, from, fromColumns, count, unit);
    case 16: return CopyRowElements<16>(to, toColumns, from, fromColumns, count, unit);
    default: return CopyRowElements<0>(to, toColumns, from, fromColumns, count, unit);
  }
}

// Whether the lowest bits of a swizzled side's Morton order take x and y in
// turn up to squares of `side` elements (both of its sides at least that).
bool Interleaved(const Side& side, int64_t squareSide) {
  const uint32_t bits = uint32_t(squareSide * squareSide - 1);
  return (side.masks.x & bits) == (0x55555555u & bits) && (side.masks.y & bits) == (0xAAAAAAAAu & bits);
}

// How the inside of a region goes: squares of `side` elements that lie whole
// in the swizzled texture (or in both) at a multiple of their side there,
// each copied as one block between two swizzled textures, and as two runs of
// two elements per 2 x 2 square between a swizzled and a linear one.
struct Tiles {
  enum Kind { None, Blocks, Quads } kind = None;
  int64_t side = 1;
  bool onDestination = false;  // the squares lie at multiples of their side in the destination
};

Tiles ChooseTiles(const Side& source, const Side& destination, const Region& region, uint32_t unit) {
  Tiles tiles;
  const bool swizzledSource = source.masks.x != 0, swizzledDestination = destination.masks.x != 0;
  if (swizzledSource && swizzledDestination) {
    // The largest square in the same Morton order in both, whose side divides the shifts.
    for (int64_t next = 2; Interleaved(source, next) && Interleaved(destination, next) &&
                           region.columnShift % next == 0 && region.rowShift % next == 0 &&
                           uint64_t(next * next) * unit <= GuestHoldPieceBytes && next <= region.width && next <= region.height;
         next *= 2)
      tiles = {Tiles::Blocks, next, false};
    return tiles;
  }
  const Side& swizzled = swizzledSource ? source : destination;
  const Side& other = swizzledSource ? destination : source;
  if ((swizzledSource || swizzledDestination) && other.contiguousColumns && (unit == 1 || unit == 2 || unit == 4) &&
      Interleaved(swizzled, 2) && region.width >= 2 && region.height >= 2)
    tiles = {Tiles::Quads, 2, swizzledDestination};
  return tiles;
}

// Element pairs of the rows `toRow` and `toRow` + 1 of a linear destination
// from 2 x 2 squares of a swizzled source (Into: the other way), `count`
// squares, each two columns on from the last.
template <uint32_t Unit, bool Into>
void CopyQuads(uint8_t* swizzledRow, const uint32_t* swizzledColumns, uint8_t* firstRow, uint8_t* secondRow,
               const uint32_t* columns, int64_t count) {
  for (int64_t k = 0; k < 2 * count; k += 2) {
    uint8_t* quad = swizzledRow + swizzledColumns[k];
    if constexpr (Into) {
      std::memcpy(quad, firstRow + columns[k], 2 * Unit);
      std::memcpy(quad + 2 * Unit, secondRow + columns[k], 2 * Unit);
    } else {
      std::memcpy(firstRow + columns[k], quad, 2 * Unit);
      std::memcpy(secondRow + columns[k], quad + 2 * Unit, 2 * Unit);
    }
  }
}

template <bool Into>
void CopyQuadsOf(uint32_t unit, uint8_t* swizzledRow, const uint32_t* swizzledColumns, uint8_t* firstRow,
                 uint8_t* secondRow, const uint32_t* columns, int64_t count) {
  switch (unit) {
    case 1: return CopyQuads<1, Into>(swizzledRow, swizzledColumns, firstRow, secondRow, columns, count);
    case 2: return CopyQuads<2, Into>(swizzledRow, swizzledColumns, firstRow, secondRow, columns, count);
    default: return CopyQuads<4, Into>(swizzledRow, swizzledColumns, firstRow, secondRow, columns, count);
  }
}

// The inside squares of rows [r, r + tiles.side), columns [left, right) of
// the region: a piece per block, or per two rows of quads.
bool CopyTiles(Side& source, Side& destination, const Region& region, const Tiles& tiles, int64_t r, int64_t left,
               int64_t right, uint32_t unit, Pieces& pieces) {
  const int64_t dr = r + region.rowShift, dc = left + region.columnShift;
  if (tiles.kind == Tiles::Blocks) {
    const uint64_t blockBytes = uint64_t(tiles.side * tiles.side) * unit;
    for (int64_t c = left; c < right; c += tiles.side) {
      if (!pieces.Take(blockBytes)) return false;
      std::memcpy(destination.bytes + destination.columns[size_t(c + region.columnShift)] + destination.rows[size_t(dr)],
                  source.bytes + source.columns[size_t(c)] + source.rows[size_t(r)], blockBytes);
    }
    return true;
  }
  if (!pieces.Take(uint64_t(right - left) * 2 * unit)) return false;
  const int64_t count = (right - left) / 2;
  if (tiles.onDestination)
    CopyQuadsOf<true>(unit, destination.bytes + destination.rows[size_t(dr)], &destination.columns[size_t(dc)],
                      source.bytes + source.rows[size_t(r)], source.bytes + source.rows[size_t(r + 1)],
                      &source.columns[size_t(left)], count);
  else
    CopyQuadsOf<false>(unit, source.bytes + source.rows[size_t(r)], &source.columns[size_t(left)],
                       destination.bytes + destination.rows[size_t(dr)],
                       destination.bytes + destination.rows[size_t(dr + 1)], &destination.columns[size_t(dc)], count);
  return true;
}

// Rows [first, end) of the region, element by element (whole rows where
// both sides keep their columns together and share no bytes). False when a
// piece finds a texture gone.
bool CopyRows(Side& source, Side& destination, const Region& region, int64_t first, int64_t end, int64_t column,
              int64_t width, bool wholeRows, uint32_t unit, Pieces& pieces) {
  if (width <= 0) return true;
  const uint64_t rowBytes = uint64_t(width) * unit;
  for (int64_t r = first; r < end; ++r) {
    if (!pieces.Take(rowBytes)) return false;
    const int64_t c = column, dc = column + region.columnShift, dr = r + region.rowShift;
    uint8_t* to = destination.bytes + destination.rows[size_t(dr)];
    const uint8_t* from = source.bytes + source.rows[size_t(r)];
    if (wholeRows)
      std::memcpy(to + destination.columns[size_t(dc)], from + source.columns[size_t(c)], rowBytes);
    else
      CopyRow(to, &destination.columns[size_t(dc)], from, &source.columns[size_t(c)], width, unit);
  }
  return true;
}

// The region, in pieces: its inside in whole squares where the textures'
// layouts allow (ChooseTiles), the rows and columns around it element by
// element. A source sharing bytes with the destination is moved element by
// element in the guest's order, rows and then columns ascending.
bool CopyRegion(Side& source, Side& destination, const Region& region, bool shared, uint32_t unit, Pieces& pieces) {
  const bool wholeRows = !shared && source.contiguousColumns && destination.contiguousColumns;
  const Tiles tiles = shared || wholeRows ? Tiles() : ChooseTiles(source, destination, region, unit);
  const int64_t left = region.column, right = region.column + region.width;
  const int64_t top = region.row, bottom = region.row + region.height;
  if (tiles.kind == Tiles::None)
    return CopyRows(source, destination, region, top, bottom, left, region.width, wholeRows, unit, pieces);
  // The inside: where squares start and end at multiples of their side on
  // the side that sets them (positions there are never negative).
  const int64_t side = tiles.side;
  const int64_t columnAt = tiles.onDestination ? region.columnShift : 0, rowAt = tiles.onDestination ? region.rowShift : 0;
  auto up = [side](int64_t at, int64_t shift) { return (at + shift + side - 1) / side * side - shift; };
  auto down = [side](int64_t at, int64_t shift) { return (at + shift) / side * side - shift; };
  const int64_t innerLeft = up(left, columnAt), innerRight = std::max(innerLeft, down(right, columnAt));
  const int64_t innerTop = std::min(up(top, rowAt), bottom), innerBottom = std::max(innerTop, down(bottom, rowAt));
  if (!CopyRows(source, destination, region, top, innerTop, left, region.width, false, unit, pieces)) return false;
  for (int64_t r = innerTop; r < innerBottom; r += side) {
    if (!CopyRows(source, destination, region, r, r + side, left, std::min(innerLeft, right) - left, false, unit,
                  pieces) ||
        !CopyTiles(source, destination, region, tiles, r, innerLeft, innerRight, unit, pieces) ||
        !CopyRows(source, destination, region, r, r + side, innerRight, right - innerRight, false, unit, pieces))
      return false;
  }
  return CopyRows(source, destination, region, innerBottom, bottom, left, region.width, false, unit, pieces);
}

enum class Outcome { Refused, Outside, Copied };

// The copy itself. The render thread replays it long after the game's call,
// and another guest thread may free either texture or the lists meanwhile:
// every touch is checked again under the hold of its piece, which the
// caller's log line and its work on the GPU come after.
Outcome CopyRectsInPieces(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                          uint32_t points) {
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

  const bool whole = rects == 0 || count == 0;
  const uint32_t n = whole ? 1 : count;
  const uint32_t rectList = whole ? 0 : rects, pointList = whole ? 0 : points;
  // A first look, before the offset tables are made for it: a wild list or
  // texture costs nothing.
  if ((rectList && !GuestSpan(rectList, uint64_t(n) * 16)) || (pointList && !GuestSpan(pointList, uint64_t(n) * 8)) ||
      !Describe(src, from.compressed, e, unit) || !Describe(dst, from.compressed, e, unit))
    return Outcome::Outside;
  const bool shared = src.desc.data < dst.desc.data + dst.end && dst.desc.data < src.desc.data + src.end;

  Pieces pieces(src, dst, rectList, pointList, n);
  const int32_t edge = int32_t(e);
  for (uint32_t i = 0; i < n; ++i) {
    // Each rectangle is read as the copy reaches it.
    if (!pieces.Take(24)) return Outcome::Outside;
    int32_t left = 0, top = 0, right = int32_t(src.desc.width), bottom = int32_t(src.desc.height);
    if (const uint8_t* list = pieces.RectList()) {
      left = Load(list, 4 * i);
      top = Load(list, 4 * i + 1);
      right = Load(list, 4 * i + 2);
      bottom = Load(list, 4 * i + 3);
    }
    const uint8_t* pointsAt = pieces.PointList();
    const int32_t px = pointsAt ? Load(pointsAt, 2 * i) : left;
    const int32_t py = pointsAt ? Load(pointsAt, 2 * i + 1) : top;
    Region region;
    region.rowShift = int64_t(py / edge) - top / edge;
    region.columnShift = int64_t(px / edge) - left / edge;
    // The source's elements the rectangle covers whose destination lies in
    // the destination texture.
    region.row = std::max({int64_t(top / edge), int64_t(0), -region.rowShift});
    region.column = std::max({int64_t(left / edge), int64_t(0), -region.columnShift});
    const int64_t endRow =
        std::min({(int64_t(bottom) + edge - 1) / edge, src.rowCount, dst.rowCount - region.rowShift});
    const int64_t endColumn =
        std::min({(int64_t(right) + edge - 1) / edge, src.columnCount, dst.columnCount - region.columnShift});
    region.height = endRow - region.row;
    region.width = endColumn - region.column;
    if (region.height <= 0 || region.width <= 0) continue;
    if (!CopyRegion(src, dst, region, shared, unit, pieces)) return Outcome::Outside;
  }
  return Outcome::Copied;
}

}  // namespace

bool CopyRectsOnCpu(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count,
                    uint32_t rects, uint32_t points) {
  switch (CopyRectsInPieces(source, destination, count, rects, points)) {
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
