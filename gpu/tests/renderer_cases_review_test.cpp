// Renderer cases of a copy whose source the processor wrote after the GPU
// drew it: the copy reads the source as a draw or a sample of it would.
#include "gpu/tests/renderer_cases.h"

#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SourceData = 0x00300000;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Yellow = 0xFFFFFF00;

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

}  // namespace
}  // namespace renderercases
