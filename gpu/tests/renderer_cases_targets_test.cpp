// Renderer cases of render targets as games make and reuse them: a level of
// a swizzled texture drawn into and then sampled, as colour and as a shadow
// map; and channel-only clears and depth copies frame after frame.
#include "gpu/tests/renderer_cases.h"

#include <cstring>
#include <string>

#include "gpu/guest_rows.h"
#include "gpu/write_stamps.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SecondData = 0x00300000;
constexpr uint32_t DepthData = 0x00700000;
constexpr uint32_t TextureData = 0x00900000;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Black = 0xFF000000, White = 0xFFFFFFFF;

// A swizzled 256 x 256 A8R8G8B8 texture rendered into (its level as the
// target, viewport 256 x 256): cleared green, a red quad over its left half,
// then sampled by a quad over the whole 640 x 480 front buffer. The screen's
// left half is red and its right half green; read back, the texture holds
// red at (10, 200) and green at (200, 10) in Morton order.
void SwizzledTargetDrawnAndSampled(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::SurfaceRef target = Surface(2, TextureData, 256, 256, 0x06);
  ASSERT_EQ(target.size, 0u);
  const gpu::DrawState drawInto = QuadState(target);
  EXPECT_EQ(drawInto.viewport.width, 256u);
  r->Clear(drawInto, 0, nullptr, ColourFlags, Green, 0, 0);
  PutQuad(0, 0, 128, 256, Red);
  DrawQuad(r, drawInto);
  const uint32_t texture = TextureHeader(1, TextureData, 0x06, 8, 8);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Black, 0, 0);
  PutQuad(0, 0, 640, 480);
  DrawQuad(r, QuadState(front, texture));
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 20, 20, Red);
  EXPECT_PIXEL(p, 300, 460, Red);
  EXPECT_PIXEL(p, 340, 20, Green);
  EXPECT_PIXEL(p, 620, 460, Green);
  EXPECT_PIXEL(p, 100, 400, Red);

  std::memset(Guest(Virtual(TextureData)), 0, 256 * 256 * 4);
  r->ReadBack(Virtual(TextureData), 256 * 256 * 4);
  const gpu::GuestPixelLayout layout = gpu::GuestLayoutOf(0x06, 256, 256);
  EXPECT_TRUE(Near(Word(Virtual(TextureData) + uint32_t(layout.Offset(10, 200))), Red))
      << std::hex << Word(Virtual(TextureData) + uint32_t(layout.Offset(10, 200)));
  EXPECT_TRUE(Near(Word(Virtual(TextureData) + uint32_t(layout.Offset(200, 10))), Green))
      << std::hex << Word(Virtual(TextureData) + uint32_t(layout.Offset(200, 10)));
}
RENDERER_CASE(SwizzledTargetDrawnAndSampled);

// Vertices with a three-part texture coordinate, whose third part a shadow
// map compares with the depth it holds.
struct ShadowVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v, r;
};
constexpr uint32_t ShadowVertexHeader = 0x80610000;
constexpr uint32_t ShadowVertexData = 0x00611000;  // physical

// A swizzled 256 x 256 D24S8 texture as the depth buffer of a swizzled
// 256 x 256 colour target (both size word 0): cleared to the far plane,
// then a quad over its left half drawn at depth 0.25. A quad over the whole
// front buffer samples it as a shadow map at depth 0.5 with "less or
// equal": the left half, whose depth 0.25 is less, passes (white), the
// right half does not (black). A renderer that missed the host depth buffer
// would sample the guest's bytes, the same everywhere.
void SwizzledDepthTextureAsAShadowMap(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::SurfaceRef colour = Surface(2, TextureData, 256, 256, 0x06);
  const gpu::SurfaceRef depth = Surface(3, DepthData, 256, 256, 0x2A);
  ASSERT_EQ(depth.size, 0u);
  std::memset(Guest(Virtual(DepthData)), 0, 256 * 256 * 4);
  r->Clear(StateFor(colour, depth), 0, nullptr, ColourFlags | gpu::ClearDepth | gpu::ClearStencil, Blue, 1.0f, 0);
  gpu::DrawState shadowPass = QuadState(colour);
  shadowPass.depthSurface = depth;
  shadowPass.renderStates[143] = 1;                   // depth on
  gpu::MarkRegisterWrite(shadowPass, 0x35C, 1);       // depth writes
  gpu::MarkRegisterWrite(shadowPass, 0x354, 0x207);  // always
  PutQuad(0, 0, 128, 256, Red, 0.25f);
  DrawQuad(r, shadowPass);

  const float far = 0.5f * 16777215.0f;
  const ShadowVertex strip[4] = {{0, 0, 0.5f, 1, White, 0, 0, far},
                                 {640, 0, 0.5f, 1, White, 1, 0, far},
                                 {0, 480, 0.5f, 1, White, 0, 1, far},
                                 {640, 480, 0.5f, 1, White, 1, 1, far}};
  const uint32_t header[2] = {0x00000001, ShadowVertexData};
  std::memcpy(Guest(ShadowVertexHeader), header, sizeof header);
  std::memcpy(Guest(Virtual(ShadowVertexData)), strip, sizeof strip);
  gpu::DrawState sample = QuadState(front, TextureHeader(1, DepthData, 0x2A, 8, 8));
  sample.vertexShaderHandle |= 1u << 16;  // the first coordinate set has three parts
  sample.streams[0] = {ShadowVertexHeader, sizeof(ShadowVertex)};
  sample.renderStates[156] = 0x203;  // the shadow comparison: less or equal
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  DrawQuad(r, sample);
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 40, 40, White);
  EXPECT_PIXEL(p, 280, 440, White);
  EXPECT_PIXEL(p, 360, 40, Black);
  EXPECT_PIXEL(p, 600, 440, Black);
}
RENDERER_CASE(SwizzledDepthTextureAsAShadowMap);

// A clear of the red channel only, every frame for ten frames, with a
// present, through the front end as the game's calls come: each frame
// shows red over the blue of the first clear.
void ChannelClearEveryFrame(CaseRenderer& r) {
  const std::unique_ptr<gpu::Backend> game = FrontEnd(r);
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  game->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  for (int frame = 0; frame < 10; ++frame) {
    game->Clear(StateFor(front), 0, nullptr, gpu::ClearRed, Red, 0, 0);
    game->Present(front);
  }
  game->WaitIdle();
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 320, 240, 0xFFFF00FF);
  EXPECT_PIXEL(p, 5, 470, 0xFFFF00FF);
}
RENDERER_CASE(ChannelClearEveryFrame);

// The depth copy a draw becomes (a colour texture whose address holds a
// depth buffer, drawn into a target whose address holds another), every
// frame for ten frames with a present: the copied depth, 0.25, then hides a
// red quad at 0.5.
void DepthCopyEveryFrame(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  const gpu::SurfaceRef frontDepth = Surface(4, FrontData, 640, 480, 0x2E);  // at the colour target's address
  const gpu::SurfaceRef second = Surface(2, SecondData, 640, 480);
  const gpu::SurfaceRef copied = Surface(5, DepthData, 640, 480, 0x2E);
  // The copied depth buffer's pixels as a linear A8R8G8B8 texture.
  const uint32_t texture = Headers + 6 * 32;
  const uint32_t words[5] = {0x00040001, DepthData, 0, (0x12u << 8) | (2u << 4) | (1u << 16),
                             639u | (479u << 12) | (39u << 24)};
  std::memcpy(Guest(texture), words, sizeof words);
  const uint32_t all = ColourFlags | gpu::ClearDepth | gpu::ClearStencil;
  r->Clear(StateFor(second, copied), 0, nullptr, all, Green, 0.25f, 0);
  for (int frame = 0; frame < 10; ++frame) {
    r->Clear(StateFor(front, frontDepth), 0, nullptr, all, Blue, 1.0f, 0);
    PutQuad(0, 0, 640, 480);
    DrawQuad(r, QuadState(front, texture));  // becomes the copy
    r->Present(front);
  }
  gpu::DrawState hidden = QuadState(front);
  hidden.depthSurface = frontDepth;
  hidden.renderStates[143] = 1;                   // depth on
  gpu::MarkRegisterWrite(hidden, 0x354, 0x203);  // less or equal
  PutQuad(0, 0, 640, 480, Red, 0.5f);
  DrawQuad(r, hidden);
  r->Present(front);
  const Picture p = r.Presented();
  EXPECT_PIXEL(p, 320, 240, Blue);
  EXPECT_PIXEL(p, 5, 5, Blue);
}
RENDERER_CASE(DepthCopyEveryFrame);

}  // namespace
}  // namespace renderercases
