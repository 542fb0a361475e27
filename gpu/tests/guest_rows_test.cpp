#include "gpu/guest_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/draw_helpers.h"
#include "gpu/texture_level.h"
#include "gpu/tests/fake_guest.h"

namespace gpu {
namespace {

using namespace gpu::test;

// Each format the read-back writes: a B8G8R8A8 pixel packed to the guest's
// bytes, and those bytes shown again as an opaque pixel.
TEST(GuestRows, PixelsInEachFormat) {
  struct Case {
    uint32_t code, bytes, bgra, packed, shown;
  };
  const Case cases[] = {
      {0x12, 4, 0x800000FF, 0x800000FF, 0xFF0000FF},  // A8R8G8B8: as it is
      {0x11, 2, 0xFF0000FF, 0x001F, 0xFF0000FF},      // R5G6B5
      {0x05, 2, 0xFFFF0000, 0xF800, 0xFFFF0000},      // swizzled R5G6B5
      {0x1C, 2, 0xFF00FF00, 0x83E0, 0xFF00FF00},      // X1R5G5B5
      {0x10, 2, 0x40FF0000, 0x7C00, 0xFFFF0000},      // A1R5G5B5, alpha below half
      {0x1D, 2, 0xF0F0F0F0, 0xFFFF, 0xFFFFFFFF},      // A4R4G4B4
      {0x00, 4, 0x12345678, 0x12345678, 0xFF345678},  // not a 16-bit target: 32-bit pixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(GuestPixelBytes(c.code), c.bytes);
    EXPECT_EQ(PackGuestPixel(c.code, c.bgra), c.packed);
    EXPECT_EQ(OpaqueBgra(c.code, c.packed), c.shown);
  }
}

// Rows of 40 R5G6B5 pixels go to a pitch of 128 bytes; an allocation that
// ends inside the second row gets only its first 10 bytes, and the kept
// pixels are all of them.
TEST(GuestRows, WritesRowsAtTheGuestPitchWithinTheAllocation) {
  const uint32_t width = 40, height = 2;
  std::vector<uint32_t> rows(size_t(width) * height, 0xFF0000FF);
  rows[width] = 0xFFFF0000;  // the second row starts red
  std::vector<uint8_t> guest(256, 0xEE);
  std::vector<uint32_t> kept;
  EXPECT_EQ(RowPitch(width, 2), 128u);
  EXPECT_EQ(WriteGuestRows(0x11, guest.data(), 138, reinterpret_cast<const uint8_t*>(rows.data()), width * 4, width,
                           height, &kept),
            90u);
  uint16_t pixel;
  std::memcpy(&pixel, &guest[78], 2);
  EXPECT_EQ(pixel, 0x001F);
  EXPECT_EQ(guest[80], 0xEE);  // between the rows: untouched
  std::memcpy(&pixel, &guest[128], 2);
  EXPECT_EQ(pixel, 0xF800);
  EXPECT_EQ(guest[138], 0xEE);  // past the allocation
  ASSERT_EQ(kept.size(), size_t(width) * height);
  EXPECT_EQ(kept[width], 0xF800u);
  EXPECT_EQ(kept.back(), 0x001Fu);
}

// Three rows of 5 32-bit pixels (20 bytes) at a pitch of 64, into a guest
// buffer with a guard area after the allocation of `size` bytes: nothing at
// or past its end is written.
TEST(GuestRows, NeverWritePastTheAllocation) {
  std::vector<uint8_t> rows(3 * 20);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(1 + i);
  struct Case {
    uint32_t size;
    uint64_t written;
  } cases[] = {
      {0, 0},             // nothing asked: nothing written
      {10, 10},           // half of the first row
      {64, 20},           // the first row whole, the pitch's tail untouched
      {70, 26},           // the second row cut after 6 bytes
      {2 * 64 + 20, 60},  // exactly the image
      {4096, 60},         // a larger allocation: the image only
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> guest(4096 + 64, 0xEE);
    EXPECT_EQ(WriteGuestRows(0x12, guest.data(), c.size, rows.data(), 20, 5, 3, nullptr), c.written) << c.size;
    for (uint32_t i = 0; i < guest.size(); ++i) {
      const uint32_t row = i / 64, column = i % 64;
      const bool image = row < 3 && column < 20;
      const uint8_t expected = image && i < c.size ? uint8_t(1 + row * 20 + column) : 0xEE;
      ASSERT_EQ(guest[i], expected) << "size " << c.size << ", byte " << i;
    }
  }
}

// The kept 16-bit pixels of a read-back: what the processor changed after
// it is found, shown as B8G8R8A8.
TEST(GuestRows, FindsProcessorWritesInSixteenBitRows) {
  FakeGuest guest;
  TargetRecord record;
  record.width = 2;
  record.height = 2;
  record.guestFormat = 0x11;
  record.dataAddress = Physical;
  record.writtenBack = {0x001F, 0x001F, 0x001F, 0x001F};
  for (uint32_t at : {0u, 2u, 64u, 66u}) guest.Put16(Physical + at, 0x001F);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), FindCpuWrittenPixels(record));
  guest.Put16(Physical + 66, 0xF800);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0xFFFF0000}), FindCpuWrittenPixels(record));
}

// A swizzled target's pixels go to guest memory in the Morton order the
// guest reads them in, 16-bit and 32-bit alike: the read-back, read as the
// swizzled texture, is the image again, and a pixel the processor then writes
// is found at its place.
TEST(GuestRows, SwizzledTargetsAreWrittenAndReadInMortonOrder) {
  struct Case {
    uint32_t code, linear;
  } cases[] = {{0x05, 0x11}, {0x06, 0x12}};
  const uint32_t width = 8, height = 4;
  std::vector<uint32_t> image(size_t(width) * height);
  for (uint32_t i = 0; i < image.size(); ++i) image[i] = 0xFF000000u | (i * 8) << 16 | (255 - i * 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeGuest guest;
    const uint32_t bytes = GuestPixelBytes(c.code);
    TargetRecord record;
    record.width = width;
    record.height = height;
    record.guestFormat = c.code;
    record.dataAddress = Physical;
    EXPECT_EQ(WriteGuestRows(c.code, guest.At(Physical), width * height * bytes,
                             reinterpret_cast<const uint8_t*>(image.data()), width * 4, width, height,
                             &record.writtenBack),
              uint64_t(width) * height * bytes);
    std::vector<uint8_t> shown;
    uint32_t pitch = 0;
    CopyTextureLevel(Desc(c.code, width, height), 0, 0, guest.At(Physical), width * height * bytes, nullptr, shown,
                     pitch);
    ASSERT_EQ(shown.size(), size_t(width) * height * 4);
    for (uint32_t i = 0; i < image.size(); ++i)
      EXPECT_EQ(*reinterpret_cast<const uint32_t*>(&shown[size_t(i) * 4]),
                OpaqueBgra(c.code, PackGuestPixel(c.code, image[i])))
          << "pixel " << i;
    EXPECT_EQ(FindCpuWrittenPixels(record), std::vector<uint32_t>(image.size(), 0));
    // The processor writes pixel (5, 2): x takes bits 0, 2 and 4 of the
    // Morton index, y bits 1 and 3, so it is pixel 0b11001 = 25.
    std::memset(guest.At(Physical + 25 * bytes), 0xFF, bytes);
    std::vector<uint32_t> found(image.size(), 0);
    found[2 * width + 5] = 0xFFFFFFFFu;
    EXPECT_EQ(FindCpuWrittenPixels(record), found);
  }
}

}  // namespace
}  // namespace gpu
