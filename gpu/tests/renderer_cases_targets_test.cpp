// Renderer cases of render targets as games make and reuse them: a level of
// a swizzled texture drawn into and then sampled, as colour and as a shadow
// map; channel-only clears and depth copies frame after frame; and one
// address drawn in one format and then in another.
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
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Black = 0xFF000000;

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
  RenderShadowMap(r, colour, depth);
  ExpectShadowOverLeftHalf(r, front, TextureHeader(1, DepthData, 0x2A, 8, 8), 0.5f * 16777215.0f);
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

// One 640 x 480 address drawn in one format, read back (as a lock does),
// then drawn in another: cleared green in the second format and read back,
// it holds green in that format's pixels and rows, and a red corner the
// processor then writes in that format is shown over the green.
struct FormatSwitch {
  const char* name;
  uint32_t first, second;
};
struct Pixels {
  uint32_t code, bytes, red, green, blue;
};
constexpr Pixels PixelsOf[] = {
    {0x12, 4, Red, Green, Blue}, {0x11, 2, 0xF800, 0x07E0, 0x001F}, {0x1C, 2, 0xFC00, 0x83E0, 0x801F}};
const Pixels& Of(uint32_t code) {
  for (const Pixels& p : PixelsOf)
    if (p.code == code) return p;
  return PixelsOf[0];
}
::testing::AssertionResult GuestPixelIs(uint32_t physical, const Pixels& f, uint32_t x, uint32_t y, uint32_t want) {
  uint32_t pixel = 0;
  std::memcpy(&pixel, Guest(Virtual(physical) + y * 640 * f.bytes + x * f.bytes), f.bytes);
  if (f.bytes == 2 ? pixel == want : Near(pixel, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << x << ", " << y << ") " << std::hex << pixel << ", not " << want;
}

void TargetWhoseFormatChangesAtOneAddress(CaseRenderer& r) {
  constexpr FormatSwitch Switches[] = {{"R5G6B5 then A8R8G8B8", 0x11, 0x12},
                                       {"A8R8G8B8 then R5G6B5", 0x12, 0x11},
                                       {"R5G6B5 then X1R5G5B5", 0x11, 0x1C}};
  uint32_t run = 0;
  for (const FormatSwitch& s : Switches) {
    SCOPED_TRACE(s.name);
    const uint32_t data = 0x01000000 + run * 0x00200000, slot = 2 + run++;
    const Pixels &first = Of(s.first), &second = Of(s.second);
    std::memset(Guest(Virtual(data)), 0, 640 * 4 * 480);
    const gpu::SurfaceRef before = Surface(slot, data, 640, 480, s.first);
    r->Clear(StateFor(before), 0, nullptr, ColourFlags, Blue, 0, 0);
    r->ReadBack(Virtual(data), 640 * first.bytes * 480);
    EXPECT_TRUE(GuestPixelIs(data, first, 400, 300, first.blue)) << "read back in the first format";

    const gpu::SurfaceRef after = Surface(slot, data, 640, 480, s.second);
    r->Clear(StateFor(after), 0, nullptr, ColourFlags, Green, 0, 0);
    r->ReadBack(Virtual(data), 640 * second.bytes * 480);
    for (const auto& [x, y] : {std::pair{10u, 10u}, std::pair{400u, 300u}, std::pair{639u, 479u}})
      EXPECT_TRUE(GuestPixelIs(data, second, x, y, second.green)) << "read back in the second format";

    FillPixels(data, 640 * second.bytes, second.bytes, 0, 0, 32, 32, second.red);
    gpu::BumpWriteStamp(after.header);
    r->Present(after);
    const Picture p = r.Presented();
    EXPECT_PIXEL(p, 5, 5, Red);
    EXPECT_PIXEL(p, 320, 240, Green);
  }
}
RENDERER_CASE(TargetWhoseFormatChangesAtOneAddress);

}  // namespace
}  // namespace renderercases
