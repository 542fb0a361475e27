// Renderer cases of 16-bit targets the GPU draws and the processor writes:
// a read-back keeps the GPU's pixels in the guest's format, so that the
// processor's later writes are drawn over them and none is missed.
#include "gpu/tests/renderer_cases.h"

#include <cstring>

#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SecondData = 0x00300000;
constexpr uint32_t Pitch = 1280;            // 640 R5G6B5 pixels
constexpr uint32_t Red = 0xFFFF0000, Blue = 0xFF0000FF;
constexpr uint16_t Red16 = 0xF800;

// An R5G6B5 target made blue on the GPU, by a clear or by a draw, over
// memory the GPU never wrote, read back (as a lock does), then written by
// the processor: a red 32 x 32 corner, then a red 16 x 16 block at
// (300, 200), small enough to fall between the samples of a content hash.
// Blue stays outside what the processor wrote and both writes show.
void SixteenBitTargetKeepsTheDrawingAndTheProcessorsWrites(CaseRenderer& r) {
  for (const bool drawn : {false, true}) {
    SCOPED_TRACE(drawn ? "drawn" : "cleared");
    const uint32_t data = drawn ? SecondData : FrontData;
    const gpu::SurfaceRef front = Surface(drawn ? 2 : 0, data, 640, 480, 0x11);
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
    EXPECT_EQ(pixel, 0x001F) << "read back";
    FillPixels(data, Pitch, 2, 0, 0, 32, 32, Red16);
    gpu::BumpWriteStamp(front.header);
    r->Present(front);
    Picture p = r.Presented();
    EXPECT_PIXEL(p, 5, 5, Red);
    EXPECT_PIXEL(p, 320, 240, Blue);
    EXPECT_PIXEL(p, 40, 5, Blue);
    FillPixels(data, Pitch, 2, 300, 200, 316, 216, Red16);
    gpu::BumpWriteStamp(front.header);
    r->Present(front);
    p = r.Presented();
    EXPECT_PIXEL(p, 308, 208, Red);
    EXPECT_PIXEL(p, 5, 5, Red);
    EXPECT_PIXEL(p, 320, 240, Blue);
  }
}
RENDERER_CASE(SixteenBitTargetKeepsTheDrawingAndTheProcessorsWrites);

}  // namespace
}  // namespace renderercases
