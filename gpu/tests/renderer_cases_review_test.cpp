// Renderer cases of a copy whose source the processor wrote after the GPU
// drew it (the copy reads the source as a draw or a sample of it would), and
// of a late copy of a 16-bit target (its rows reach the guest in the
// target's own format).
#include "gpu/tests/renderer_cases.h"

#include <cstring>

#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SourceData = 0x00300000;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Yellow = 0xFFFFFF00;
constexpr uint32_t Pitch16 = 1280;  // 640 R5G6B5 pixels

// A source cleared yellow on the GPU, then filled green with a red corner
// by the processor, copied whole onto a blue target, unscaled and scaled:
// the processor's pixels are taken in before the copy reads the source.
void CopyFromADrawnSurfaceTheProcessorWrote(CaseRenderer& r) {
  for (float scale : {1.0f, 0.5f}) {
    SCOPED_TRACE(scale);
    const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
    const uint32_t width = scale == 1.0f ? 640 : 1280, height = scale == 1.0f ? 480 : 960;
    const gpu::SurfaceRef source = Surface(2, SourceData, width, height);
    r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
    r->Clear(StateFor(source), 0, nullptr, ColourFlags, Yellow, 0, 0);
    FillPixels(SourceData, width * 4, 4, 0, 0, width, height, Green);
    FillPixels(SourceData, width * 4, 4, 0, 0, 64, 64, Red);
    gpu::BumpWriteStamp(source.header);
    r->CopyRects(source, front, 0, 0, 0, scale, scale);
    r->Present(front);
    const Picture p = r.Presented();
    EXPECT_PIXEL(p, 5, 5, Red);
    EXPECT_PIXEL(p, 320, 240, Green);
  }
}
RENDERER_CASE(CopyFromADrawnSurfaceTheProcessorWrote);

// An R5G6B5 target cleared blue, copied late and taken once the GPU is done:
// its first and last pixels are the guest's blue, at the 16-bit pitch, and
// nothing is written past the target's bytes.
void LateCopyOfASixteenBitTarget(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480, 0x11);
  const uint32_t address = Virtual(FrontData), size = Pitch16 * 480;
  std::memset(Guest(address), 0xEE, size + 64);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  r->StartCopy(address);
  r->WaitIdle();
  r->Present(front);  // a renderer may collect finished copies here
  r->WaitIdle();
  ASSERT_TRUE(r->TakeFinishedCopy(address, size));
  uint16_t first = 0, last = 0;
  std::memcpy(&first, Guest(address), 2);
  std::memcpy(&last, Guest(address + Pitch16 * 479 + 2 * 639), 2);
  EXPECT_EQ(first, 0x001F);
  EXPECT_EQ(last, 0x001F);
  EXPECT_EQ(Word(address + size), 0xEEEEEEEEu);
}
RENDERER_CASE(LateCopyOfASixteenBitTarget);

}  // namespace
}  // namespace renderercases
