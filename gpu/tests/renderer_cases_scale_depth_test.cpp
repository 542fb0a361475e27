// Renderer cases of targets as games keep them through ordinary Direct3D use:
// a rendered level 0 of a texture with a mip chain, targets across a change
// of render scale, a small colour target drawn with a larger depth buffer,
// depth textures the processor fills, and processor pixels under a target
// that takes another format.
#include "gpu/tests/renderer_cases.h"

#include <cstring>

#include "gpu/texture_level.h"
#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SmallData = 0x00300000;
constexpr uint32_t DepthData = 0x00500000;
constexpr uint32_t TextureData = 0x00900000;
constexpr uint32_t ShadowData = 0x00A00000;
constexpr uint32_t FormatData = 0x01000000;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Black = 0xFF000000,
                   White = 0xFFFFFFFF, Yellow = 0xFFFFFF00;

// Level 0 of a swizzled 256 x 256 A8R8G8B8 texture as the target: cleared
// green, a red quad over its left half.
void RenderLevelZero(CaseRenderer& r) {
  const gpu::SurfaceRef level = Surface(2, TextureData, 256, 256, 0x06);
  const gpu::DrawState drawInto = QuadState(level);
  r->Clear(drawInto, 0, nullptr, ColourFlags, Green, 0, 0);
  PutQuad(0, 0, 128, 256, Red);
  DrawQuad(r, drawInto);
}

// A game renders into GetSurfaceLevel(0) of a texture made with a full
// chain of 9 levels and samples the texture over the screen with no mip
// filter: the rendering shows, red left and green right.
void RenderedLevelZeroOfAMipChain(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  std::memset(Guest(Virtual(TextureData)), 0, 0x60000);
  RenderLevelZero(r);
  const uint32_t texture = TextureHeader(1, TextureData, 0x06, 8, 8, 9);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Black, 0, 0);
  PutQuad(0, 0, 640, 480);
  DrawQuad(r, QuadState(front, texture));
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 20, 20, Red);
  EXPECT_PIXEL(p, 300, 460, Red);
  EXPECT_PIXEL(p, 340, 20, Green);
  EXPECT_PIXEL(p, 620, 460, Green);
}
RENDERER_CASE(RenderedLevelZeroOfAMipChain);

// A colour texture and a shadow map rendered once (as a picture composed at
// level load and a static shadow map), shown in the top and bottom halves
// of the screen; then the player changes the render percentage and they are
// shown in two more frames: the same picture, at 150 and back at 100.
void TargetsKeptAcrossARenderScaleChange(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  std::memset(Guest(Virtual(TextureData)), 0, 256 * 256 * 4);
  RenderLevelZero(r);
  std::memset(Guest(Virtual(ShadowData)), 0, 256 * 256 * 4);
  RenderShadowMap(r, Surface(3, SmallData, 256, 256, 0x06), Surface(4, ShadowData, 256, 256, 0x2A));
  const uint32_t colourTexture = TextureHeader(1, TextureData, 0x06, 8, 8);
  const uint32_t shadowTexture = TextureHeader(5, ShadowData, 0x2A, 8, 8);
  const auto frame = [&](const char* when) {
    SCOPED_TRACE(when);
    r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
    PutQuad(0, 0, 640, 240);
    DrawQuad(r, QuadState(front, colourTexture));
    DrawShadowQuad(r, front, shadowTexture, 240, 480, 0.5f * 16777215.0f);
    r->Present(front);
    const Picture p = r.Presented();
    EXPECT_PIXEL(p, 40, 40, Red);
    EXPECT_PIXEL(p, 600, 200, Green);
    EXPECT_PIXEL(p, 40, 280, White);
    EXPECT_PIXEL(p, 280, 440, White);
    EXPECT_PIXEL(p, 360, 280, Black);
    EXPECT_PIXEL(p, 600, 440, Black);
  };
  frame("before");
  for (const uint32_t percent : {150u, 100u}) {
    r.SetRenderScale(480, percent);
    frame(percent == 150 ? "first frame at 150" : "first frame back at 100");
    frame(percent == 150 ? "second frame at 150" : "second frame back at 100");
  }
}
RENDERER_CASE(TargetsKeptAcrossARenderScaleChange);

// A reduced-size pass: a 320 x 240 target drawn with the main 640 x 480
// linear D24S8 depth buffer still set, cleared to 0.25. A red quad at 0.5
// behind it is hidden, a green one at 0.1 over its left half is drawn and
// writes its depth. Straight after, a yellow quad at 0.2 over the whole
// 640 x 480 front buffer with the same depth buffer is hidden where the
// small pass wrote 0.1 (the top-left part of the buffer) and drawn, writing
// 0.2, elsewhere; then a red quad at 0.15 over the whole small target is
// hidden by the 0.1 and drawn over the 0.2, and the game clears the buffer's
// stencil with its main target set.
void SmallerTargetKeepsItsLargerDepthBuffer(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::SurfaceRef small = Surface(2, SmallData, 320, 240);
  const gpu::SurfaceRef depth = Surface(3, DepthData, 640, 480, 0x2E);
  std::memset(Guest(Virtual(DepthData)), 0, 640 * 480 * 4);
  r->Clear(StateFor(front, depth), 0, nullptr, ColourFlags | gpu::ClearDepth | gpu::ClearStencil, Blue, 0.25f, 0);
  r->Clear(StateFor(small), 0, nullptr, ColourFlags, Blue, 0, 0);
  const auto tested = [&](const gpu::SurfaceRef& target) {
    gpu::DrawState state = QuadState(target);
    state.depthSurface = depth;
    state.renderStates[143] = 1;                  // depth on
    gpu::MarkRegisterWrite(state, 0x35C, 1);      // depth writes
    gpu::MarkRegisterWrite(state, 0x354, 0x203);  // less or equal
    return state;
  };
  PutQuad(0, 0, 320, 240, Red, 0.5f);
  DrawQuad(r, tested(small));
  PutQuad(0, 0, 160, 240, Green, 0.1f);
  DrawQuad(r, tested(small));
  PutQuad(0, 0, 640, 480, Yellow, 0.2f);
  DrawQuad(r, tested(front));
  PutQuad(0, 0, 320, 240, Red, 0.15f);
  DrawQuad(r, tested(small));
  r->Clear(StateFor(front, depth), 0, nullptr, gpu::ClearStencil, 0, 0, 0);

  r->Present(front);
  Picture p = r.Presented();
  EXPECT_PIXEL(p, 80, 120, Blue);
  EXPECT_PIXEL(p, 240, 120, Yellow);
  EXPECT_PIXEL(p, 80, 360, Yellow);
  EXPECT_PIXEL(p, 600, 440, Yellow);
  r->Present(small);
  p = r.Presented();
  EXPECT_PIXEL(p, 160, 240, Green);
  EXPECT_PIXEL(p, 480, 120, Red);
  EXPECT_PIXEL(p, 600, 440, Red);
}
RENDERER_CASE(SmallerTargetKeepsItsLargerDepthBuffer);

// Depth textures the processor fills, never rendered: a swizzled D24S8 and
// a linear D16 of 256 x 256 (coordinates in texels), 0.25 in the left half
// and 1.0 in the right, sampled as shadow maps at 0.5 with "less or equal":
// white left and black right, as the same depth drawn on the GPU compares.
void ProcessorFilledDepthTextures(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::MortonMasks masks = gpu::MortonMasksFor(256, 256, 1);
  const uint32_t swizzled = Virtual(ShadowData), linear = Virtual(DepthData);
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t x = 0; x < 256; ++x) {
      const uint32_t d24 = (x < 128 ? 0x3FFFFFu : 0xFFFFFFu) << 8;
      std::memcpy(Guest(swizzled + 4 * (gpu::Deposit(x, masks.x) | gpu::Deposit(y, masks.y))), &d24, 4);
      const uint16_t d16 = x < 128 ? 0x3FFF : 0xFFFF;
      std::memcpy(Guest(linear + y * 512 + 2 * x), &d16, 2);
    }
  // The linear D16 texture's header: its size word gives the pitch.
  const uint32_t linearHeader = Headers + 6 * 32;
  const uint32_t words[5] = {0x00040001, DepthData, 0, (0x30u << 8) | (2u << 4) | (1u << 16),
                             255u | (255u << 12) | (7u << 24)};
  std::memcpy(Guest(linearHeader), words, sizeof words);
  struct Texture {
    const char* name;
    uint32_t header;
    float reference, extent;
  };
  const Texture textures[] = {{"swizzled D24S8", TextureHeader(5, ShadowData, 0x2A, 8, 8), 0.5f * 16777215.0f, 1},
                              {"linear D16", linearHeader, 0.5f * 65535.0f, 256}};
  for (const Texture& t : textures) {
    SCOPED_TRACE(t.name);
    ExpectShadowOverLeftHalf(r, front, t.header, t.reference, t.extent);
  }
}
RENDERER_CASE(ProcessorFilledDepthTextures);

// A 640 x 480 R5G6B5 target cleared blue; the processor then fills its
// memory red in X1R5G5B5 (as a lock of the surface in its new format
// does), and the target takes that format: a green quad over the left half,
// and the right half shows the processor's red.
void ProcessorPixelsBeforeAFormatChange(CaseRenderer& r) {
  std::memset(Guest(Virtual(FormatData)), 0, 1280 * 480);
  const gpu::SurfaceRef before = Surface(2, FormatData, 640, 480, 0x11);
  r->Clear(StateFor(before), 0, nullptr, ColourFlags, Blue, 0, 0);
  const gpu::SurfaceRef after = Surface(2, FormatData, 640, 480, 0x1C);
  FillPixels(FormatData, 1280, 2, 0, 0, 640, 480, 0xFC00);
  gpu::BumpWriteStamp(after.header);
  PutQuad(0, 0, 320, 480, Green);
  DrawQuad(r, QuadState(after));
  r->Present(after);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 100, 240, Green);
  EXPECT_PIXEL(p, 500, 240, Red);
  EXPECT_PIXEL(p, 630, 10, Red);
}
RENDERER_CASE(ProcessorPixelsBeforeAFormatChange);

}  // namespace
}  // namespace renderercases
