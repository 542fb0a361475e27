// Renderer cases of surfaces the processor writes and the GPU draws, copies
// or reads back: copies onto and from written surfaces, the clip of a copy rectangle
// with a negative corner, and guest sizes that only the limits keep inside
// what the graphics API takes.
#include "gpu/tests/renderer_cases.h"

#include <cstring>
#include <string>

#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SecondData = 0x00300000;
constexpr uint32_t SmallData = 0x00500000;
constexpr uint32_t TextureData = 0x00700000;
constexpr uint32_t RectList = 0x80780000;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Yellow = 0xFFFFFF00;

// The formats of the copies: each surface of a copy is of one of them, its
// rows the format's 640 pixels (1280 at half scale) with no padding; `red`,
// `green` and `blue` are the processor's pixels of those colours in it.
struct Format {
  const char* name;
  uint32_t code, bytes, red, green, blue;
};
constexpr Format Formats[] = {{"A8R8G8B8", 0x12, 4, Red, Green, Blue}, {"R5G6B5", 0x11, 2, 0xF800, 0x07E0, 0x001F}};

// A target cleared blue and read back (as a lock does), a red corner written
// by the processor, then a whole green target copied over it on the GPU,
// unscaled and scaled: green everywhere, the processor's older change taken
// in before the copy and not drawn over it later. Each format's target has
// an address of its own, so that the read-back writes its own format.
void CopyOntoAProcessorWrittenSurface(CaseRenderer& r) {
  uint32_t run = 0;
  for (const Format& f : Formats) {
    const uint32_t frontData = 0x01000000 + run * 0x00200000, slot = 4 + run++;
    for (float scale : {1.0f, 0.5f}) {
      SCOPED_TRACE(std::string(f.name) + " at scale " + std::to_string(scale));
      const gpu::SurfaceRef front = Surface(slot, frontData, 640, 480, f.code);
      const gpu::SurfaceRef source =
          Surface(2, SecondData, scale == 1.0f ? 640 : 1280, scale == 1.0f ? 480 : 960, f.code);
      std::memset(Guest(Virtual(frontData)), 0, 640 * f.bytes * 480);
      r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
      r->ReadBack(Virtual(frontData), 640 * f.bytes * 480);
      uint32_t readBack = 0;
      std::memcpy(&readBack, Guest(Virtual(frontData) + 640 * f.bytes * 300 + f.bytes * 400), f.bytes);
      EXPECT_TRUE(f.bytes == 2 ? readBack == f.blue : Near(readBack, f.blue)) << "read back " << std::hex << readBack;
      FillPixels(frontData, 640 * f.bytes, f.bytes, 0, 0, 32, 32, f.red);
      gpu::BumpWriteStamp(front.header);
      r->Clear(StateFor(source), 0, nullptr, ColourFlags, Green, 0, 0);
      r->CopyRects(source, front, 0, 0, 0, scale, scale);
      r->Present(front);
      const Picture p = r.Presented();
      EXPECT_PIXEL(p, 5, 5, Green);
      EXPECT_PIXEL(p, 320, 240, Green);
    }
  }
}
RENDERER_CASE(CopyOntoAProcessorWrittenSurface);

// The same from the other side: a red corner written by the processor into
// a source, then the source copied whole onto a blue target on the GPU,
// unscaled and scaled: the copy carries the processor's corner. The source
// is either cleared green and read back (as a lock does) before the write,
// or cleared yellow and then filled green by the processor with no
// read-back: its pixels are taken in before the copy reads it either way.
void CopyFromAProcessorWrittenSurface(CaseRenderer& r) {
  for (const Format& f : Formats)
    for (const bool readBack : {true, false})
      for (float scale : {1.0f, 0.5f}) {
        SCOPED_TRACE(std::string(f.name) + (readBack ? " read back" : " drawn") + " at scale " +
                     std::to_string(scale));
        const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480, f.code);
        const uint32_t width = scale == 1.0f ? 640 : 1280, height = scale == 1.0f ? 480 : 960;
        const gpu::SurfaceRef source = Surface(2, SecondData, width, height, f.code);
        // Fresh memory: the content check samples it, and the run before left
        // nearly the same bytes there.
        std::memset(Guest(Virtual(SecondData)), 0, width * f.bytes * height);
        r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
        if (readBack) {
          r->Clear(StateFor(source), 0, nullptr, ColourFlags, Green, 0, 0);
          r->ReadBack(Virtual(SecondData), width * f.bytes * height);
        } else {
          r->Clear(StateFor(source), 0, nullptr, ColourFlags, Yellow, 0, 0);
          FillPixels(SecondData, width * f.bytes, f.bytes, 0, 0, width, height, f.green);
        }
        FillPixels(SecondData, width * f.bytes, f.bytes, 0, 0, 64, 64, f.red);
        gpu::BumpWriteStamp(source.header);
        r->CopyRects(source, front, 0, 0, 0, scale, scale);
        r->Present(front);
        const Picture p = r.Presented();
        EXPECT_PIXEL(p, 5, 5, Red);
        EXPECT_PIXEL(p, 320, 240, Green);
      }
}
RENDERER_CASE(CopyFromAProcessorWrittenSurface);

// A copy rectangle (-16, 0)-(64, 64) without points, green onto blue,
// unscaled and at half scale: both cut it the same way, source 0..64 to x 0.
void CopyRectangleWithANegativeCorner(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::SurfaceRef source = Surface(2, SecondData, 640, 480);
  const int32_t rect[4] = {-16, 0, 64, 64};
  for (float scale : {1.0f, 0.5f}) {
    SCOPED_TRACE(scale);
    r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
    r->Clear(StateFor(source), 0, nullptr, ColourFlags, Green, 0, 0);
    std::memcpy(Guest(RectList), rect, sizeof rect);
    r->CopyRects(source, front, 1, RectList, 0, scale, scale);
    r->Present(front);
    const Picture p = r.Presented();
    EXPECT_PIXEL(p, 2, 5, Green);
    EXPECT_PIXEL(p, 60, 60, Green);
    EXPECT_PIXEL(p, 68, 5, Blue);
    EXPECT_PIXEL(p, 5, 68, Blue);
  }
}
RENDERER_CASE(CopyRectangleWithANegativeCorner);

// A written 64 x 64 target whose header is then made a swizzled 32768 x 1
// texture: nothing is made beyond the device's sides (the processor's
// pixels refused, or the target held to them), with a counted line, and the
// frame is presented.
void ProcessorPixelsOfAnOversizedHeader(CaseRenderer& r) {
  const gpu::SurfaceRef small = Surface(2, SmallData, 64, 64);
  r->Clear(StateFor(small), 0, nullptr, ColourFlags, Blue, 0, 0);
  const size_t held = CountInLog("beyond the device's");
  TextureHeader(2, SmallData, 0x06, 15, 0);
  FillPixels(SmallData, 4, 4, 0, 0, 32768, 1, Red);
  gpu::BumpWriteStamp(small.header);
  const gpu::Rect corner = {0, 0, 8, 8};
  r->Clear(StateFor(small), 1, &corner, ColourFlags, Green, 0, 0);
  r->Present(small);
  EXPECT_EQ(r.Presented().width, 640u);
  EXPECT_GT(CountInLog("beyond the device's"), held);
}
RENDERER_CASE(ProcessorPixelsOfAnOversizedHeader);

// A swizzled 16384 x 16384 A8R8G8B8 texture: a gigabyte, more than guest
// memory holds, so it is not sampled (a counted line) and never read.
void TextureOfAGigabyte(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const size_t before = CountInLog("lies outside guest memory");
  const uint32_t texture = TextureHeader(1, TextureData, 0x06, 14, 14);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  PutQuad(0, 0, 320, 240);
  DrawQuad(r, QuadState(front, texture));
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 480, 360, Blue);
  EXPECT_GT(CountInLog("lies outside guest memory"), before);
}
RENDERER_CASE(TextureOfAGigabyte);

// 20,000 masked whole-surface clear rectangles: bounded as a copy's are,
// with a counted line; the clear still reaches the surface.
void ClearWithTwentyThousandRectangles(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  const std::vector<gpu::Rect> rects(20000, gpu::Rect{0, 0, 640, 480});
  const size_t bounded = CountInLog("rectangles in one clear");
  r->Clear(StateFor(front), uint32_t(rects.size()), rects.data(), gpu::ClearRed | gpu::ClearAlpha, Red, 0, 0);
  EXPECT_GT(CountInLog("rectangles in one clear"), bounded);
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 320, 240, 0xFFFF00FF);  // red written over blue
}
RENDERER_CASE(ClearWithTwentyThousandRectangles);

// render_percent 400 on a 2160-row output: a 640 x 480 target would take
// 11520 x 8640 pixels, inside the device's sides but far beyond the byte
// budget of one target; it is drawn at a scale inside the budget, with a
// counted line, and reads back right.
void TargetBeyondTheByteBudget(CaseRenderer& r) {
  r.SetRenderScale(2160, 400);
  const gpu::SurfaceRef target = Surface(2, SecondData, 640, 480);
  const size_t held = CountInLog("beyond the budget");
  std::memset(Guest(Virtual(SecondData)), 0, 2560 * 480);
  r->Clear(StateFor(target), 0, nullptr, ColourFlags, Green, 0, 0);
  r->ReadBack(Virtual(SecondData), 2560 * 480);
  EXPECT_TRUE(Near(Word(Virtual(SecondData) + 2560 * 400 + 4 * 600), Green))
      << std::hex << Word(Virtual(SecondData) + 2560 * 400 + 4 * 600);
  EXPECT_GT(CountInLog("beyond the budget"), held);
}
RENDERER_CASE(TargetBeyondTheByteBudget);

}  // namespace
}  // namespace renderercases
