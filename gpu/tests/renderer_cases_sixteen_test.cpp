// Renderer cases of 16-bit targets the GPU draws and the processor writes:
// a read-back or a late copy writes the GPU's pixels in the guest's format
// and layout (rows, or Morton order for a swizzled target),
// and a read-back keeps them so, so that the processor's later writes are
// drawn over them and none is missed.
#include "gpu/tests/renderer_cases.h"

#include <cstring>
#include <string>

#include "gpu/guest_rows.h"
#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t Pitch = 1280;  // 640 pixels of 16 bits
constexpr uint32_t Red = 0xFFFF0000, Blue = 0xFF0000FF;

// The 16-bit target formats, with opaque blue and red in each.
struct Format {
  const char* name;
  uint32_t code;
  uint16_t blue, red;
};
constexpr Format Formats[] = {{"R5G6B5", 0x11, 0x001F, 0xF800},
                              {"X1R5G5B5", 0x1C, 0x801F, 0xFC00},
                              {"A1R5G5B5", 0x10, 0x801F, 0xFC00},
                              {"A4R4G4B4", 0x1D, 0xF00F, 0xFF00}};

// A 16-bit target made blue on the GPU, by a clear or by a draw, over
// memory the GPU never wrote, read back (as a lock does), then written by
// the processor: a red 32 x 32 corner, then a red 16 x 16 block at
// (300, 200), small enough to fall between the samples of a content hash.
// Blue stays outside what the processor wrote and both writes show. Each
// run has a target of its own.
void SixteenBitTargetKeepsTheDrawingAndTheProcessorsWrites(CaseRenderer& r) {
  uint32_t run = 0;
  for (const Format& f : Formats)
    for (const bool drawn : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (drawn ? " drawn" : " cleared"));
      const uint32_t data = 0x01000000 + run * 0x00100000;
      const gpu::SurfaceRef front = Surface(2 + run++, data, 640, 480, f.code);
      std::memset(Guest(Virtual(data)), 0, Pitch * 480);
      if (drawn) {
        PutQuad(0, 0, 640, 480, Blue);
        DrawQuad(r, QuadState(front));
      } else {
        r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
      }
      r->ReadBack(Virtual(data), Pitch * 480);
      uint16_t pixel = 0;
      std::memcpy(&pixel, Guest(Virtual(data) + Pitch * 100 + 2 * 200), 2);
      EXPECT_EQ(pixel, f.blue) << "read back";
      FillPixels(data, Pitch, 2, 0, 0, 32, 32, f.red);
      gpu::BumpWriteStamp(front.header);
      r->Present(front);
      Picture p = r.Presented();
      EXPECT_PIXEL(p, 5, 5, Red);
      EXPECT_PIXEL(p, 320, 240, Blue);
      EXPECT_PIXEL(p, 40, 5, Blue);
      FillPixels(data, Pitch, 2, 300, 200, 316, 216, f.red);
      gpu::BumpWriteStamp(front.header);
      r->Present(front);
      p = r.Presented();
      EXPECT_PIXEL(p, 308, 208, Red);
      EXPECT_PIXEL(p, 5, 5, Red);
      EXPECT_PIXEL(p, 320, 240, Blue);
    }
}
RENDERER_CASE(SixteenBitTargetKeepsTheDrawingAndTheProcessorsWrites);

// A late copy of a 16-bit target cleared blue (started, then taken once it
// has finished, as a lock a frame later takes it) writes the target's
// pixels in its own format, rows of its own pitch.
void LateCopyOfASixteenBitTarget(CaseRenderer& r) {
  uint32_t run = 0;
  for (const Format& f : Formats) {
    SCOPED_TRACE(f.name);
    const uint32_t data = 0x01000000 + run * 0x00100000;
    const gpu::SurfaceRef target = Surface(2 + run++, data, 640, 480, f.code);
    r->Clear(StateFor(target), 0, nullptr, ColourFlags, Blue, 0, 0);
    std::memset(Guest(Virtual(data)), 0, Pitch * 480 + 4);
    r->StartCopy(Virtual(data));
    bool taken = false;
    for (int frame = 0; frame < 8 && !taken; ++frame) {
      r->Present(target);
      r->WaitIdle();
      taken = r->TakeFinishedCopy(Virtual(data), Pitch * 480);
    }
    ASSERT_TRUE(taken) << "the late copy finished";
    for (const uint32_t at : {0u, Pitch * 100 + 2 * 200, Pitch * 480 - 2}) {
      uint16_t pixel = 0;
      std::memcpy(&pixel, Guest(Virtual(data) + at), 2);
      EXPECT_EQ(pixel, f.blue) << at;
    }
    EXPECT_EQ(Word(Virtual(data) + Pitch * 480), 0u) << "nothing written past the image";
  }
}
RENDERER_CASE(LateCopyOfASixteenBitTarget);

// A late copy of a small swizzled R5G6B5 target (8 x 8, 16 bytes a row),
// cleared blue with a red 4 x 4 corner: every pixel reaches its place in
// Morton order, and nothing is written past the target's 128 bytes in an
// allocation that goes on.
void LateCopyOfASmallSwizzledTarget(CaseRenderer& r) {
  constexpr uint32_t Code = 0x05, Side = 8, Bytes = Side * Side * 2;
  const uint32_t data = 0x01800000, address = Virtual(data);
  const gpu::SurfaceRef target = Surface(2, data, Side, Side, Code);
  std::memset(Guest(address), 0, Bytes);
  std::memset(Guest(address + Bytes), 0xEE, 512);  // the allocation goes on past the image
  r->Clear(StateFor(target), 0, nullptr, ColourFlags, Blue, 0, 0);
  const gpu::Rect corner = {0, 0, 4, 4};
  r->Clear(StateFor(target), 1, &corner, ColourFlags, Red, 0, 0);
  r->StartCopy(address);
  bool taken = false;
  for (int frame = 0; frame < 8 && !taken; ++frame) {
    r->Present(target);
    r->WaitIdle();
    taken = r->TakeFinishedCopy(address, Bytes + 512);
  }
  ASSERT_TRUE(taken) << "the late copy finished";
  const gpu::GuestPixelLayout layout = gpu::GuestLayoutOf(Code, Side, Side);
  for (uint32_t y = 0; y < Side; ++y)
    for (uint32_t x = 0; x < Side; ++x) {
      uint16_t pixel = 0;
      std::memcpy(&pixel, Guest(address + uint32_t(layout.Offset(x, y))), 2);
      EXPECT_EQ(pixel, x < 4 && y < 4 ? 0xF800 : 0x001F) << x << "," << y;
    }
  for (uint32_t at = Bytes; at < Bytes + 512; at += 4)
    ASSERT_EQ(Word(address + at), 0xEEEEEEEEu) << "nothing written past the image, at " << at;
}
RENDERER_CASE(LateCopyOfASmallSwizzledTarget);

}  // namespace
}  // namespace renderercases
