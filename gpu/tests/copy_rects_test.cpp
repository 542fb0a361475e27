#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gpu/copy_rects.h"
#include "gpu/draw_state.h"
#include "gpu/pixel_constants.h"
#include "gpu/tests/fake_guest.h"
#include "gpu/write_stamps.h"

namespace gpu {
namespace {

using namespace gpu::test;

constexpr uint32_t SourceHeader = Virtual, DestinationHeader = Virtual + 0x20;
constexpr uint32_t SourceData = Physical, DestinationData = Physical + 0x10000;
constexpr uint32_t Rects = Virtual + 0x100, Points = Virtual + 0x200;

TEST(WriteStamps, IncreaseAcrossResources) {
  FakeGuest guest;
  guest.Header(Virtual, TextureCommon, 0x1000, 0, 0);       // data 0x80001000
  guest.Header(Virtual + 0x20, TextureCommon, 0x2000, 0, 0);
  guest.Header(Virtual + 0x40, TextureCommon, 0x3000, 0, 0);
  EXPECT_EQ(0u, GetWriteStamp(0x80001000));
  BumpWriteStamp(Virtual + 0x40);
  const uint64_t base = GetWriteStamp(0x80003000);
  BumpWriteStamp(Virtual);
  BumpWriteStamp(Virtual + 0x20);
  BumpWriteStamp(Virtual);
  EXPECT_EQ(base + 3, GetWriteStamp(0x80001000));
  EXPECT_EQ(base + 2, GetWriteStamp(0x80002000));
  BumpWriteStamp(0);
  BumpWriteStamp(0x12345678);  // outside guest memory
  BumpWriteStamp(Virtual + 0x40);
  EXPECT_EQ(base + 4, GetWriteStamp(0x80003000));  // neither changed the counter
}

struct Copy {
  FakeGuest guest;
  SurfaceRef source{SourceHeader}, destination{DestinationHeader};

  void Source(uint32_t format, uint32_t size = 0) {
    guest.Header(SourceHeader, TextureCommon, SourceData, format, size);
  }
  void Destination(uint32_t format, uint32_t size = 0) {
    guest.Header(DestinationHeader, TextureCommon, DestinationData, format, size);
  }
  void Rect(uint32_t i, int32_t l, int32_t t, int32_t r, int32_t b) {
    guest.Put32(Rects + 16 * i, uint32_t(l));
    guest.Put32(Rects + 16 * i + 4, uint32_t(t));
    guest.Put32(Rects + 16 * i + 8, uint32_t(r));
    guest.Put32(Rects + 16 * i + 12, uint32_t(b));
  }
};

TEST(CopyRectsOnCpu, SwizzledToLinear) {
  Copy c;
  c.Source(FormatWord(0x06, 2, 2, 1));                    // 4 x 4 swizzled
  c.Destination(0, 3 | (3u << 12) | (0u << 24));          // 4 x 4 linear, pitch 64
  c.guest.Put32(DestinationHeader + 12, 0x1E00);          // LIN_X8R8G8B8
  for (uint32_t i = 0; i < 16; ++i) c.guest.Put32(SourceData + 4 * i, i);
  const uint64_t before = GetWriteStamp(DestinationData);
  ASSERT_TRUE(CopyRectsOnCpu(c.source, c.destination, 0, Rects, 0));  // count 0: the whole source
  EXPECT_EQ(1u, c.guest.Get32(DestinationData + 4));       // (1, 0) is Morton 1
  EXPECT_EQ(2u, c.guest.Get32(DestinationData + 64));      // (0, 1) is Morton 2
  EXPECT_EQ(15u, c.guest.Get32(DestinationData + 3 * 64 + 12));
  EXPECT_GT(GetWriteStamp(DestinationData), before);
}

TEST(CopyRectsOnCpu, RectanglesAndPoints) {
  Copy c;
  c.Source(0x1200, 7 | (7u << 12));   // 8 x 8 LIN_A8R8G8B8, pitch 64
  c.Destination(0x1200, 3 | (3u << 12));  // 4 x 4
  for (uint32_t i = 0; i < 64; ++i) c.guest.Put32(SourceData + 4 * i, 100 + i);
  c.Rect(0, 0, 0, 2, 2);
  c.guest.Put32(Points, 3);  // to (3, 3): only its top-left texel lies inside
  c.guest.Put32(Points + 4, 3);
  ASSERT_TRUE(CopyRectsOnCpu(c.source, c.destination, 1, Rects, Points));
  EXPECT_EQ(100u, c.guest.Get32(DestinationData + 3 * 64 + 12));
  EXPECT_EQ(0u, c.guest.Get32(DestinationData + 2 * 64 + 12));
  // A rectangle reaching past the source is cut to it.
  c.Rect(0, 6, 6, 20, 20);
  ASSERT_TRUE(CopyRectsOnCpu(c.source, c.destination, 1, Rects, 0));
  EXPECT_EQ(100u, c.guest.Get32(DestinationData + 3 * 64 + 12));  // lands outside: (3, 3) unchanged
}

TEST(CopyRectsOnCpu, FormatRules) {
  Copy c;
  c.Source(FormatWord(0x05, 2, 2, 1));
  c.Destination(FormatWord(0x06, 2, 2, 1));
  EXPECT_FALSE(CopyRectsOnCpu(c.source, c.destination, 0, 0, 0));  // 16 against 32 bits
  c.Source(FormatWord(0x0C, 3, 3, 1));
  c.Destination(FormatWord(0x0F, 3, 3, 1));
  EXPECT_FALSE(CopyRectsOnCpu(c.source, c.destination, 0, 0, 0));  // DXT1 to DXT5
  c.Destination(FormatWord(0x06, 3, 3, 1));
  EXPECT_FALSE(CopyRectsOnCpu(c.source, c.destination, 0, 0, 0));  // compressed to plain

  // DXT1 to DXT1: whole 8-byte blocks; (1, 1)-(6, 6) covers block rows and columns 0 and 1.
  c.Destination(FormatWord(0x0C, 4, 4, 1));  // 16 x 16: four blocks across
  for (uint32_t i = 0; i < 32; ++i) c.guest.Put32(SourceData + 4 * i, 0xB0 + i);
  c.Rect(0, 1, 1, 6, 6);
  ASSERT_TRUE(CopyRectsOnCpu(c.source, c.destination, 1, Rects, 0));
  EXPECT_EQ(0xB0u, c.guest.Get32(DestinationData));
  EXPECT_EQ(0xB7u, c.guest.Get32(DestinationData + 44));   // block (1, 1), second word
  EXPECT_EQ(0u, c.guest.Get32(DestinationData + 16));      // block (2, 0) untouched

  SurfaceRef none;
  EXPECT_FALSE(CopyRectsOnCpu(none, c.destination, 0, 0, 0));
}

TEST(CopyRectsOnCpu, GuestListsOutsideMemory) {
  Copy c;
  c.Source(FormatWord(0x06, 2, 2, 1));
  c.Destination(FormatWord(0x06, 2, 2, 1));
  EXPECT_FALSE(CopyRectsOnCpu(c.source, c.destination, 0x10000000, Rects, 0));
  EXPECT_FALSE(CopyRectsOnCpu(c.source, c.destination, 1, 0x12345678, 0));
  EXPECT_FALSE(CopyRectsOnCpu(c.source, c.destination, 1, Rects, 0x12345678));
  // A texture whose data runs past memory.
  c.guest.Header(DestinationHeader, TextureCommon, Physical + PhysicalSize - 32, FormatWord(0x06, 2, 2, 1), 0);
  EXPECT_FALSE(CopyRectsOnCpu(c.source, c.destination, 0, 0, 0));
}

TEST(PixelConstants, Float4ToColor) {
  EXPECT_EQ(0xFFFF8000u, Float4ToColor(1.5f, 0.5f, -1.0f, 1.0f));
  EXPECT_EQ(0u, Float4ToColor(0, 0, 0, 0));
  EXPECT_EQ(0x00000000u, Float4ToColor(__builtin_nanf(""), 0, 0, 0));
}

TEST(PixelConstants, MapsThroughTheShadersFields) {
  auto state = std::make_unique<DrawState>();
  MapPixelConstants(*state, 0, 8);  // no pixel shader: nothing
  auto shader = std::make_shared<PixelShader>();
  const uint32_t c0 = 0x00002000 | 0x11110111;  // stage 3 takes constant 2, the others 1
  const uint32_t c1 = 0x11111111, final = 0x31;
  std::memcpy(shader->definition + 228, &c0, 4);
  std::memcpy(shader->definition + 232, &c1, 4);
  std::memcpy(shader->definition + 236, &final, 4);
  state->pixelShader = shader;
  for (int k = 0; k < 16; ++k) state->pixelConstants[k][0] = 1.0f;  // red
  MapPixelConstants(*state, 2, 1);
  for (uint32_t m = 0; m < 0x2000; m += 4)
    EXPECT_EQ(m == 0x0A6C ? 0x00FF0000u : 0u, state->kelvin[m / 4]) << m;

  MapPixelConstants(*state, 0, 0xFFFFFFFF);  // the count does not wrap
  EXPECT_EQ(0x00FF0000u, state->kelvin[0x0A80 / 4]);
  EXPECT_EQ(0x00FF0000u, state->kelvin[0x1E20 / 4]);
  EXPECT_EQ(0x00FF0000u, state->kelvin[0x1E24 / 4]);
}

}  // namespace
}  // namespace gpu
