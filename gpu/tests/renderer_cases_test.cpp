// Renderer cases of unusual guest data around the renderers' shared duties:
// write stamps after drawing on the GPU, textures outside guest memory,
// pixels the processor writes into targets of any format, depth buffers, and
// guest sizes beyond the graphics API's limits.
#include "gpu/tests/renderer_cases.h"

#include <gtest/gtest-spi.h>

#include <cstring>

#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SecondData = 0x00300000;
constexpr uint32_t DepthData = 0x00500000;
constexpr uint32_t TextureData = 0x00700000;
constexpr uint32_t RectList = 0x80780000;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Yellow = 0xFFFFFF00;

void Fill16(uint32_t physical, uint32_t pitch, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint16_t value) {
  FillPixels(physical, pitch, 2, x0, y0, x1, y1, value);
}
void Fill32(uint32_t physical, uint32_t pitch, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t value) {
  FillPixels(physical, pitch, 4, x0, y0, x1, y1, value);
}

// The checks the cases make on a presented picture fail on a colour a
// little off, on a point outside the picture and on a picture that was
// never presented, without reading beyond its pixels.
void ChecksOfAPresentedPicture(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  r->Present(front);
  static Picture presented, none;
  presented = r.Presented();
  EXPECT_PIXEL(presented, 639, 479, Blue);
  EXPECT_NONFATAL_FAILURE(EXPECT_PIXEL(presented, 320, 240, 0xFF0004FB), "(320, 240) ff0000ff");
  EXPECT_NONFATAL_FAILURE(EXPECT_PIXEL(presented, 640, 0, Blue), "outside the 640 x 480 picture");
  EXPECT_NONFATAL_FAILURE(EXPECT_PIXEL(none, 0, 0, 0xFF000000), "outside the 0 x 0 picture");
}
RENDERER_CASE(ChecksOfAPresentedPicture);

// Clear red on the GPU, stamp the target as written by the processor (as a
// lock or BlockUntilNotBusy does) without changing a byte, clear a corner
// green: the GPU's red stays, guest memory is not drawn over it.
void WriteStampBumpAfterGpuDrawing(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  std::memset(Guest(Virtual(FrontData)), 0, 2560 * 480);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Red, 0, 0);
  gpu::BumpWriteStamp(front.header);
  const gpu::Rect corner = {0, 0, 64, 64};
  r->Clear(StateFor(front), 1, &corner, ColourFlags, Green, 0, 0);
  r->Present(front);
  const Picture p = r.Presented();
  ASSERT_EQ(p.width, 640u);
  EXPECT_PIXEL(p, 10, 10, Green);
  EXPECT_PIXEL(p, 320, 240, Red);
}
RENDERER_CASE(WriteStampBumpAfterGpuDrawing);

// Textures whose data word points at unmapped guest memory, or whose bytes
// run past the end of physical memory: not sampled, never read, one counted
// line; the rest of the frame is drawn.
void TextureOutsideGuestMemory(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const size_t before = CountInLog("lies outside guest memory");
  for (uint32_t data : {0x50000000u, 0x03FF0000u}) {  // the second: a 256 x 256 texture 64 KB before the end
    const uint32_t texture = TextureHeader(1, data, 0x06, 8, 8);
    r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
    PutQuad(0, 0, 320, 240);
    DrawQuad(r, QuadState(front, texture));
    r->Present(front);
    const Picture p = r.Presented();
    EXPECT_PIXEL(p, 480, 360, Blue);
  }
  EXPECT_GE(CountInLog("lies outside guest memory"), before + 2);
}
RENDERER_CASE(TextureOutsideGuestMemory);

// Pixels the processor writes into a front buffer of a 16-bit and of a
// swizzled format, first the whole surface, then only a corner: every
// renderer shows them through the front end's level copy.
void ProcessorPixelsInOtherFormats(CaseRenderer& r) {
  {
    SCOPED_TRACE("linear R5G6B5");
    const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480, 0x11);
    r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);  // the target exists, blue
    Fill16(FrontData, 1280, 0, 0, 640, 480, 0xF800);
    gpu::BumpWriteStamp(front.header);
    r->Present(front);
    Picture p = r.Presented();
    EXPECT_PIXEL(p, 320, 240, Red);
    EXPECT_PIXEL(p, 5, 5, Red);
    Fill16(FrontData, 1280, 0, 0, 64, 64, 0x07E0);
    gpu::BumpWriteStamp(front.header);
    r->Present(front);
    p = r.Presented();
    EXPECT_PIXEL(p, 5, 5, Green);
    EXPECT_PIXEL(p, 320, 240, Red);
  }
  {
    // A swizzled A8R8G8B8 512 x 512 surface: its header has no size word,
    // so its layout is the swizzle's, in which the first quarter of the
    // texels is the top-left quadrant (read as linear rows, the top eighth).
    // The points checked lie in the same quadrants whether the square is
    // stretched over the output or shown at its shape.
    SCOPED_TRACE("swizzled A8R8G8B8");
    const gpu::SurfaceRef front = Surface(0, FrontData, 512, 512, 0x06);
    r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
    Fill32(FrontData, 4, 0, 0, 512 * 512, 1, Red);
    gpu::BumpWriteStamp(front.header);
    r->Present(front);
    Picture p = r.Presented();
    EXPECT_PIXEL(p, 320, 240, Red);
    Fill32(FrontData, 4, 0, 0, 256 * 256, 1, Green);
    gpu::BumpWriteStamp(front.header);
    r->Present(front);
    p = r.Presented();
    EXPECT_PIXEL(p, 250, 60, Green);
    EXPECT_PIXEL(p, 450, 60, Red);
    EXPECT_PIXEL(p, 250, 400, Red);
  }
}
RENDERER_CASE(ProcessorPixelsInOtherFormats);

// A target read back into guest memory and then written by the processor in
// one corner: only the written pixels are drawn over the GPU's.
void ProcessorPixelsAfterAReadBack(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  r->ReadBack(Virtual(FrontData), 2560 * 480);
  EXPECT_TRUE(Near(Word(Virtual(FrontData) + 2560 * 100 + 400), Blue)) << "read back";
  Fill32(FrontData, 2560, 0, 0, 32, 32, Red);
  gpu::BumpWriteStamp(front.header);
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 5, 5, Red);
  EXPECT_PIXEL(p, 320, 240, Blue);
}
RENDERER_CASE(ProcessorPixelsAfterAReadBack);

// The same pixels are taken in only once their blit is drawn: a present
// whose blit fails leaves them for the next look. The processor's block is
// one no other case writes, so that a failed blit's leftover upload space,
// whatever an earlier case left in it, cannot show it.
void ProcessorPixelsWhoseBlitFails(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  r->ReadBack(Virtual(FrontData), 2560 * 480);
  Fill32(FrontData, 2560, 416, 288, 464, 336, Yellow);
  gpu::BumpWriteStamp(front.header);
  r.RefuseProcessorBlits(true);
  r->Present(front);
  r.RefuseProcessorBlits(false);
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 440, 312, Yellow);
  EXPECT_PIXEL(p, 5, 5, Blue);
  EXPECT_PIXEL(p, 320, 240, Blue);
}
RENDERER_CASE(ProcessorPixelsWhoseBlitFails);

// The processor writes red into a target the GPU cleared green; a draw into
// a target of another format samples it: the red is taken in and shown.
void ProcessorWriteSampledByADrawOfAnotherFormat(CaseRenderer& r) {
  const gpu::SurfaceRef small = Surface(2, SecondData, 64, 64);
  r->Clear(StateFor(small), 0, nullptr, ColourFlags, Green, 0, 0);
  Fill32(SecondData, 256, 0, 0, 64, 64, Red);
  gpu::BumpWriteStamp(small.header);
  // The same pixels as a linear A8R8G8B8 texture.
  const uint32_t texture = Headers + 3 * 32;
  const uint32_t words[5] = {0x00040001, SecondData, 0, (0x12u << 8) | (2u << 4) | (1u << 16),
                             63u | (63u << 12) | (3u << 24)};
  std::memcpy(Guest(texture), words, sizeof words);
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480, 0x11);  // R5G6B5
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  PutQuad(0, 0, 640, 480);
  DrawQuad(r, QuadState(front, texture));
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 320, 240, Red);
}
RENDERER_CASE(ProcessorWriteSampledByADrawOfAnotherFormat);

// Two depth buffers of different sizes at one address, each cleared and
// drawn with, then depth drawn, cleared and copied between surfaces. Each
// keeps its own depth: clearing the small one leaves the large one's near
// depth, behind which a quad stays hidden.
void DepthBuffersAtOneAddressDrawnClearedAndCopied(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::SurfaceRef small = Surface(2, SecondData, 320, 240);
  const gpu::SurfaceRef depthLarge = Surface(4, DepthData, 640, 480, 0x2E);
  const gpu::SurfaceRef depthSmall = Surface(5, DepthData, 320, 240, 0x2E);
  const gpu::SurfaceRef depthOther = Surface(6, DepthData + 0x200000, 640, 480, 0x2E);
  const uint32_t all = ColourFlags | gpu::ClearDepth | gpu::ClearStencil;
  r->Clear(StateFor(front, depthLarge), 0, nullptr, all, Blue, 0.25f, 0);
  r->Clear(StateFor(small, depthSmall), 0, nullptr, all, Green, 1.0f, 0);
  for (const auto& [colour, depth] : {std::pair{small, depthSmall}, std::pair{front, depthLarge}}) {
    gpu::DrawState state = QuadState(colour);
    state.depthSurface = depth;
    state.renderStates[143] = 1;                   // depth on
    gpu::MarkRegisterWrite(state, 0x354, 0x203);  // less or equal
    PutQuad(0, 0, 64, 64, Red, 0.5f);
    DrawQuad(r, state);
  }
  r->Present(front);
  Picture p = r.Presented();
  EXPECT_PIXEL(p, 10, 10, Blue);  // behind the large buffer's 0.25
  r->Clear(StateFor(front, depthLarge), 0, nullptr, gpu::ClearDepth, 0, 0.25f, 0);
  r->CopyRects(depthLarge, depthOther, 0, 0, 0, 1.0f, 1.0f);
  r->CopyRects(depthSmall, depthLarge, 0, 0, 0, 1.0f, 1.0f);
  r->Present(front);
  p = r.Presented();
  EXPECT_PIXEL(p, 320, 240, Blue);
}
RENDERER_CASE(DepthBuffersAtOneAddressDrawnClearedAndCopied);

// A 32768-wide texture and a MAXMIPLEVEL of 5000: refused or held before
// anything is made, with their counted lines.
void OversizedTextureAndMipLevel(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const size_t refused = CountInLog("is refused: beyond the device's");
  const size_t held = CountInLog("MAXMIPLEVEL of 5000");
  Fill32(TextureData, 4, 0, 0, 32768, 1, Green);
  const uint32_t wide = TextureHeader(1, TextureData, 0x06, 15, 0);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  PutQuad(0, 0, 320, 240);
  DrawQuad(r, QuadState(front, wide));
  EXPECT_GT(CountInLog("is refused: beyond the device's"), refused);

  // 4 x 4 with 3 levels, all red: any level shows red.
  Fill32(TextureData, 4, 0, 0, 64, 1, Red);
  const uint32_t mipped = TextureHeader(1, TextureData, 0x06, 2, 2, 3);
  gpu::DrawState state = QuadState(front, mipped);
  state.stageStates[0][5] = 1;     // point mip filter
  state.stageStates[0][7] = 5000;  // MAXMIPLEVEL
  PutQuad(320, 240, 640, 480);
  DrawQuad(r, state);
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 480, 360, Red);
  EXPECT_PIXEL(p, 600, 20, Blue);
  EXPECT_GT(CountInLog("MAXMIPLEVEL of 5000"), held);
}
RENDERER_CASE(OversizedTextureAndMipLevel);

// A 100000 x 100000 copy rectangle in a scaled copy, and a rectangle count
// of two billion: cut to the surfaces and bounded, with counted lines.
void HugeCopyRectangleAndCount(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::SurfaceRef source = Surface(2, SecondData, 640, 480);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  r->Clear(StateFor(source), 0, nullptr, ColourFlags, Green, 0, 0);
  const size_t cut = CountInLog("reaches past its");
  const int32_t huge[4] = {0, 0, 100000, 100000};
  std::memcpy(Guest(RectList), huge, sizeof huge);
  r->CopyRects(source, front, 1, RectList, 0, 0.5f, 0.5f);
  EXPECT_GT(CountInLog("reaches past its"), cut);
  std::memset(Guest(RectList), 0, 0x10000);
  const size_t bounded = CountInLog("rectangles in one copy");
  r->CopyRects(source, front, 0x80000000u, RectList, 0, 0.5f, 0.5f);
  EXPECT_GT(CountInLog("rectangles in one copy"), bounded);
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 100, 100, Green);
  EXPECT_PIXEL(p, 500, 400, Blue);
}
RENDERER_CASE(HugeCopyRectangleAndCount);

// render_percent 400 on a 2160-row output puts a wide target beyond the
// device's image limit: it is drawn at a scale that fits, and read back.
void TargetBeyondTheImageLimitAtAHighRenderScale(CaseRenderer& r) {
  r.SetRenderScale(2160, 400);
  const gpu::SurfaceRef wide = Surface(2, SecondData, 4096, 64);
  const size_t held = CountInLog("is beyond the device's");
  Fill32(SecondData, 16384, 0, 0, 4096, 64, 0);
  r->Clear(StateFor(wide), 0, nullptr, ColourFlags, Green, 0, 0);
  r->ReadBack(Virtual(SecondData), 16384 * 64);
  EXPECT_TRUE(Near(Word(Virtual(SecondData) + 16384 * 32 + 4 * 4000), Green))
      << std::hex << Word(Virtual(SecondData) + 16384 * 32 + 4 * 4000);
  EXPECT_GT(CountInLog("is beyond the device's"), held);
}
RENDERER_CASE(TargetBeyondTheImageLimitAtAHighRenderScale);

}  // namespace
}  // namespace renderercases
