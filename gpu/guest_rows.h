#pragma once
// The guest's layout of a colour target's pixels: a read-back writes the
// GPU's B8G8R8A8 rows in the target's own format, 32-bit or one of the 16-bit
// colour formats (R5G6B5, X1R5G5B5, A1R5G5B5, A4R4G4B4), in rows for the
// linear codes and in the Morton order of a swizzled texture for the swizzled
// ones, and keeps what it wrote, a pixel a word, so that the processor's
// later writes are found pixel by pixel. Every other format is read back as
// 32-bit pixels.
#include <cstdint>
#include <vector>

namespace gpu {

// The format code of a surface header's format word.
inline uint32_t SurfaceFormatCode(uint32_t formatWord) { return (formatWord >> 8) & 0xFF; }
// 2 for the 16-bit colour formats above, else 4.
uint32_t GuestPixelBytes(uint32_t code);
// A guest pixel word as B8G8R8A8, opaque.
uint32_t OpaqueBgra(uint32_t code, uint32_t pixel);
// A B8G8R8A8 pixel in the guest's format.
uint32_t PackGuestPixel(uint32_t code, uint32_t bgra);
// Where the pixels of a width x height target in format `code` lie, in bytes
// from its first: rows of RowPitch(width, bytes) for a linear code, Morton
// order for a swizzled one.
struct GuestPixelLayout {
  uint32_t bytes = 4, pitch = 0;
  uint32_t xMask = 0, yMask = 0;  // the Morton masks; 0 for a linear code
  bool Swizzled() const { return xMask != 0 || yMask != 0; }
  uint64_t Offset(uint32_t x, uint32_t y) const;
};
GuestPixelLayout GuestLayoutOf(uint32_t code, uint32_t width, uint32_t height);
// Row `y` of `width` guest pixels laid out as `layout` from `guest`, a word
// each, into `row`: whole rows at once where the layout allows, since a
// renderer compares them at every look at a target the game locked.
void LoadGuestRow(const GuestPixelLayout& layout, const uint8_t* guest, uint32_t y, uint32_t width, uint32_t* row);
// Writes `height` rows of `width` B8G8R8A8 pixels, `rowsPitch` bytes a row,
// in the guest's format and layout to `guest`, never at or past `size` bytes
// from `guest` (a linear row crossing the end is cut there, a swizzled pixel
// crossing it is left out). The pixels, a word each, go to `kept` when it is
// given: the caller makes it width x height words before its hold of guest
// memory, so that nothing is allocated under it. Returns the bytes written.
uint64_t WriteGuestRows(uint32_t code, uint8_t* guest, uint32_t size, const uint8_t* rows, uint32_t rowsPitch,
                        uint32_t width, uint32_t height, std::vector<uint32_t>* kept);

}  // namespace gpu
