/*
 * Converts between guest pixels and B8G8R8A8 and finds where each pixel lies in guest memory.
 * GuestLayoutOf turns a format code and a size into a layout, and Offset turns that into byte
 * positions, by pitch or by Morton masks. LoadGuestRow reads through such a layout and
 * WriteGuestRows writes through one, both handling a pixel as a zero-extended word, so what was
 * kept at a write can be compared with what is loaded later.
 */
#include "gpu/guest_rows.h"

#include <algorithm>
#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/texture_level.h"

namespace gpu {

namespace {

enum class Layout { Bits32, R5G6B5, X1R5G5B5, A1R5G5B5, A4R4G4B4 };

// Two codes share each 16-bit layout. This tells only how the bits are arranged; GuestLayoutOf
// asks FindTextureFormat whether the code is swizzled.
Layout LayoutOf(uint32_t code) {
  switch (code) {
    case 0x05: case 0x11: return Layout::R5G6B5;
    case 0x03: case 0x1C: return Layout::X1R5G5B5;
    case 0x02: case 0x10: return Layout::A1R5G5B5;
    case 0x04: case 0x1D: return Layout::A4R4G4B4;
    default: return Layout::Bits32;
  }
}

}  // namespace

uint32_t GuestPixelBytes(uint32_t code) { return LayoutOf(code) == Layout::Bits32 ? 4 : 2; }

uint32_t OpaqueBgra(uint32_t code, uint32_t pixel) {
  if (GuestPixelBytes(code) == 4) return pixel | 0xFF000000u;
  uint8_t bytes[4];
  ConvertTexel(code, reinterpret_cast<const uint8_t*>(&pixel), bytes);
  uint32_t bgra;
  std::memcpy(&bgra, bytes, 4);
  return bgra | 0xFF000000u;
}

// Each channel keeps its top bits, without rounding. For 0xFF804020 (r 0x80, g 0x40, b 0x20)
// R5G6B5 gives 16 << 11 | 16 << 5 | 4 = 0x8204, and A4R4G4B4 gives 0xF842.
uint32_t PackGuestPixel(uint32_t code, uint32_t bgra) {
  const uint32_t b = bgra & 0xFF, g = (bgra >> 8) & 0xFF, r = (bgra >> 16) & 0xFF, a = bgra >> 24;
  switch (LayoutOf(code)) {
    case Layout::R5G6B5: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    // The unused top bit is written as 1; in A1R5G5B5 the same bit is set from alpha 128 upwards.
    case Layout::X1R5G5B5: return 0x8000u | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case Layout::A1R5G5B5: return (a >= 128 ? 0x8000u : 0) | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case Layout::A4R4G4B4: return ((a >> 4) << 12) | ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4);
    case Layout::Bits32: break;
  }
  return bgra;
}

uint64_t GuestPixelLayout::Offset(uint32_t x, uint32_t y) const {
  if (!Swizzled()) return uint64_t(y) * pitch + uint64_t(x) * bytes;
  // The masks place pixels, not bytes, so the combined index is scaled by the pixel size
  // afterwards.
  return uint64_t(Deposit(x, xMask) | Deposit(y, yMask)) * bytes;
}

GuestPixelLayout GuestLayoutOf(uint32_t code, uint32_t width, uint32_t height) {
  GuestPixelLayout layout;
  layout.bytes = GuestPixelBytes(code);
  layout.pitch = RowPitch(width, layout.bytes);
  if (FindTextureFormat(code).swizzled) {
    const MortonMasks masks = MortonMasksFor(width, height, 1);
    layout.xMask = masks.x;
    layout.yMask = masks.y;
  }
  return layout;
}

void LoadGuestRow(const GuestPixelLayout& layout, const uint8_t* guest, uint32_t y, uint32_t width, uint32_t* row) {
  if (!layout.Swizzled()) {
    const uint8_t* line = guest + size_t(y) * layout.pitch;
    if (layout.bytes == 4) {
      std::memcpy(row, line, size_t(width) * 4);
      return;
    }
    for (uint32_t x = 0; x < width; ++x) {
      uint16_t pixel;
      std::memcpy(&pixel, line + size_t(x) * 2, 2);
      row[x] = pixel;
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x) {
    // Cleared first because a 16-bit pixel fills only two of the four bytes.
    uint32_t pixel = 0;
    std::memcpy(&pixel, guest + layout.Offset(x, y), layout.bytes);
    row[x] = pixel;
  }
}

uint64_t WriteGuestRows(uint32_t code, uint8_t* guest, uint32_t size, const uint8_t* rows, uint32_t rowsPitch,
                        uint32_t width, uint32_t height, std::vector<uint32_t>* kept) {
  const GuestPixelLayout layout = GuestLayoutOf(code, width, height);
  const uint32_t bytes = layout.bytes;
  // A vector that already has the right size is left alone, which keeps this free of allocation
  // under the caller's hold.
  if (kept && kept->size() != size_t(width) * height) kept->resize(size_t(width) * height);
  uint64_t written = 0;
  // Pixels x0 .. x0 + count - 1 of row y, in the guest's format at `line`.
  auto write = [&](uint32_t x0, uint32_t y, uint32_t count, const uint8_t* line) {
    if (layout.Swizzled()) {
      for (uint32_t x = 0; x < count; ++x) {
        const uint64_t at = layout.Offset(x0 + x, y);
        // Later rows can still lie inside the range in Morton order, so a pixel past the end is
        // skipped on its own.
        if (at + bytes > size) continue;
        std::memcpy(guest + at, line + size_t(x) * bytes, bytes);
        written += bytes;
      }
      return;
    }
    const uint64_t at = layout.Offset(x0, y);
    if (at >= size) return;
    // The test above makes size - at positive. With size 100 and at 96, a row of 8 bytes is cut to
    // 4.
    const size_t length = size_t(std::min<uint64_t>(size_t(count) * bytes, size - at));
    std::memcpy(guest + at, line, length);
    written += length;
  };
  // 32-bit pixels go as they are, whole rows at a time; 16-bit ones are
  // packed a stretch at a time on the stack first (the writes run under the
  // caller's hold of guest memory, where nothing is allocated).
  constexpr uint32_t Stretch = 256;
  uint16_t packed[Stretch];
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* source = rows + size_t(y) * rowsPitch;
    uint32_t* keptRow = kept ? kept->data() + size_t(y) * width : nullptr;
    if (bytes == 4) {
      if (keptRow) std::memcpy(keptRow, source, size_t(width) * 4);
      write(0, y, width, source);
      continue;
    }
    // A row 600 pixels wide goes in stretches of 256, 256 and 88.
    for (uint32_t x0 = 0; x0 < width; x0 += Stretch) {
      const uint32_t count = std::min(Stretch, width - x0);
      for (uint32_t x = 0; x < count; ++x) {
        uint32_t bgra;
        std::memcpy(&bgra, source + size_t(x0 + x) * 4, 4);
        packed[x] = uint16_t(PackGuestPixel(code, bgra));
        if (keptRow) keptRow[x0 + x] = packed[x];
      }
      write(x0, y, count, reinterpret_cast<const uint8_t*>(packed));
    }
  }
  return written;
}

}  // namespace gpu
