#include <gtest/gtest.h>

#include <string>

#include "gpu/tests/fake_guest.h"
#include "gpu/texture_formats.h"

namespace gpu {
namespace {

using texturedumper::TextureDesc;
using namespace gpu::test;

TEST(TextureFormats, TableRows) {
  int rows = 0;
  for (uint32_t code = 0; code < 256; ++code)
    if (std::string(FindTextureFormat(code).name) != "unknown") ++rows;
  EXPECT_EQ(54, rows);
  struct Case {
    uint32_t code;
    const char* name;
    uint8_t bits, swizzled, compressed, depth, kind;
  };
  const Case cases[] = {
      {0x06, "A8R8G8B8", 32, 1, 0, 0, 0}, {0x0B, "P8", 8, 1, 0, 0, 0},
      {0x0C, "DXT1", 8, 0, 1, 0, 1},      {0x0E, "DXT3", 16, 0, 1, 0, 2},
      {0x0F, "DXT5", 16, 0, 1, 0, 3},     {0x2A, "D24S8", 32, 1, 0, 1, 4},
      {0x31, "LIN_F16", 16, 0, 0, 1, 4},  {0x24, "YUY2", 16, 0, 0, 0, 0},
      {0x41, "LIN_R8G8B8A8", 32, 0, 0, 0, 0},
      {0x34, "unknown", 0, 0, 0, 0, 0},   {0x42, "unknown", 0, 0, 0, 0, 0},
      {0x1234, "unknown", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const TextureFormat& row = FindTextureFormat(c.code);
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(c.name, row.name);
    EXPECT_EQ(c.bits, row.bits);
    EXPECT_EQ(c.swizzled, row.swizzled);
    EXPECT_EQ(c.compressed, row.compressed);
    EXPECT_EQ(c.depth, row.depth);
    EXPECT_EQ(c.kind, row.kind);
  }
  EXPECT_EQ(&FindTextureFormat(0x06), TextureFormats()[0x06]);
}

TEST(TextureFormats, DescribesHeaders) {
  FakeGuest guest;
  const uint32_t h = Virtual;
  TextureDesc d;
  // A swizzled 256 x 128 texture with 3 levels; its physical data address is made a guest one.
  guest.Header(h, TextureCommon, 0x00012000, FormatWord(0x06, 8, 7, 3), 0);
  ASSERT_TRUE(DescribeGuestTexture(h, d));
  EXPECT_EQ(0x80012000u, d.data);
  EXPECT_EQ(0x06u, d.format);
  EXPECT_EQ(256u, d.width);
  EXPECT_EQ(128u, d.height);
  EXPECT_EQ(1u, d.depth);
  EXPECT_EQ(3u, d.levels);
  EXPECT_EQ(1024u, d.pitch);
  EXPECT_EQ(0, d.linear);
  EXPECT_EQ(0, d.cube);

  // A surface describes like a texture; mip bits 0 give one level; a volume's depth.
  guest.Header(h, SurfaceCommon, 0x80400000, FormatWord(0x06, 2, 2, 0, 3, 2), 0);
  ASSERT_TRUE(DescribeGuestTexture(h, d));
  EXPECT_EQ(0x80400000u, d.data);
  EXPECT_EQ(1u, d.levels);
  EXPECT_EQ(4u, d.depth);

  // A linear header: the Size word wins, levels stay 1 whatever Format says.
  guest.Header(h, TextureCommon, 0, FormatWord(0x12, 0, 0, 5), 639 | (639u << 12) | (15u << 24));
  ASSERT_TRUE(DescribeGuestTexture(h, d));
  EXPECT_EQ(640u, d.width);
  EXPECT_EQ(640u, d.height);
  EXPECT_EQ(1024u, d.pitch);
  EXPECT_EQ(1u, d.levels);
  EXPECT_EQ(1, d.linear);

  // Non-swizzled formats count as linear with Size 0, compressed ones do not; a code without a row.
  guest.Header(h, TextureCommon, 0, FormatWord(0x24, 4, 4, 1), 0);
  ASSERT_TRUE(DescribeGuestTexture(h, d));
  EXPECT_EQ(1, d.linear);
  guest.Header(h, TextureCommon, 0, FormatWord(0x0C, 4, 4, 1), 0);
  ASSERT_TRUE(DescribeGuestTexture(h, d));
  EXPECT_EQ(0, d.linear);
  guest.Header(h, TextureCommon, 0, FormatWord(0x34, 4, 4, 1), 0);
  ASSERT_TRUE(DescribeGuestTexture(h, d));
  EXPECT_EQ(1, d.linear);
  EXPECT_EQ(0u, d.pitch);
  EXPECT_EQ(0u, TextureLevelSize(d, 0));
}

TEST(TextureFormats, RefusesWhatIsNoTexture) {
  FakeGuest guest;
  TextureDesc d;
  d.width = 77;
  for (uint32_t common : {0x00001u, 0x30001u, 0x60001u, 0x70001u}) {
    guest.Header(Virtual, common, 0, FormatWord(0x06, 2, 2, 1), 0);
    EXPECT_FALSE(DescribeGuestTexture(Virtual, d)) << common;
  }
  EXPECT_FALSE(DescribeGuestTexture(0, d));
  // A header outside guest memory, and one that runs off its end.
  EXPECT_FALSE(DescribeGuestTexture(0x12345678, d));
  EXPECT_FALSE(DescribeGuestTexture(Virtual + VirtualSize - 8, d));
  EXPECT_EQ(77u, d.width);  // untouched

  uint32_t word = 0;
  EXPECT_FALSE(DescribeGuestTextureAt(&word, d));
  EXPECT_FALSE(DescribeGuestTextureAt(nullptr, d));
  guest.Header(Virtual, TextureCommon, 0, FormatWord(0x06, 2, 2, 1), 0);
  word = Virtual;
  EXPECT_TRUE(DescribeGuestTextureAt(&word, d));
}

TEST(TextureFormats, Sizes) {
  const TextureDesc dxt1 = Desc(0x0C, 256, 256, 9);
  EXPECT_EQ(32768u, TextureLevelSize(dxt1, 0));
  EXPECT_EQ(8u, TextureLevelSize(dxt1, 8));
  EXPECT_EQ(8u, TextureLevelSize(dxt1, 40));  // the shift count is taken modulo 32: level 8

  const TextureDesc volume = Desc(0x06, 4, 4, 3, 4);
  EXPECT_EQ(256u, TextureLevelSize(volume, 0));
  EXPECT_EQ(32u, TextureLevelSize(volume, 1));
  EXPECT_EQ(4u, TextureLevelSize(volume, 2));
  EXPECT_EQ(288u, TextureLevelOffset(volume, 2));
  EXPECT_EQ(0u, TextureLevelOffset(volume, 0));

  const TextureDesc cube = Desc(0x0F, 16, 16, 1, 1, true);
  EXPECT_EQ(256u, TextureFaceSize(cube));
  EXPECT_EQ(1536u, TextureSize(cube));

  // Levels summing to 1,000 bytes: 20 x 25 of 16 bits, as a linear texture.
  TextureDesc plain = Desc(0x11, 20, 25, 1);
  EXPECT_EQ(1000u, TextureSize(plain));
  EXPECT_EQ(1024u, TextureFaceSize(plain));
  plain.levels = 0;
  EXPECT_EQ(0u, TextureFaceSize(plain));

  // A linear texture's levels all have level 0's size.
  EXPECT_EQ(1000u, TextureLevelSize(plain, 3));

  // Sizes whose bit counts pass 32 bits are counted in full, not wrapped to 0;
  // past 4 GB they are held at the largest size.
  EXPECT_EQ(1u << 30, TextureSize(Desc(0x06, 16384, 16384, 1)));  // swizzled A8R8G8B8
  EXPECT_EQ((1u << 30) + (1u << 28), TextureSize(Desc(0x06, 16384, 16384, 2)));
  EXPECT_EQ(0xFFFFFFFFu, TextureSize(Desc(0x06, 16384, 16384, 1, 1, true)));
  EXPECT_EQ(6u << 28, TextureSize(Desc(0x06, 8192, 8192, 1, 1, true)));  // six 256 MB faces: still counted
}

TEST(TextureFormats, LinearFormatsAndSurfaceSize) {
  const uint32_t targets[][2] = {{0x02, 0x10}, {0x03, 0x1C}, {0x05, 0x11}, {0x06, 0x12}, {0x07, 0x1E},
                                 {0x04, 0x1E}, {0x00, 0x1E}, {0x13, 0x13}, {0x34, 0x34}, {0x0C, 0x0C}};
  for (auto [in, out] : targets) EXPECT_EQ(out, LinearTargetFormat(in)) << in;
  const uint32_t depths[][2] = {{0x2A, 0x2E}, {0x2D, 0x31}, {0x30, 0x30}, {0x07, 0x2E}, {0x99, 0x2E}};
  for (auto [in, out] : depths) EXPECT_EQ(out, LinearDepthFormat(in)) << in;

  FakeGuest guest;
  SurfaceRef surface;
  EXPECT_EQ(640u, GuestSurfaceSize(surface).width);
  EXPECT_EQ(480u, GuestSurfaceSize(surface).height);
  guest.Header(Virtual, SurfaceCommon, 0, 0, 319 | (239u << 12) | (19u << 24));
  surface.header = Virtual;
  EXPECT_EQ(320u, GuestSurfaceSize(surface).width);
  EXPECT_EQ(240u, GuestSurfaceSize(surface).height);
  // A level of a swizzled 256 x 64 A8R8G8B8 texture: size word 0, the sides in the format word.
  guest.Header(Virtual, SurfaceCommon, 0, (0x06u << 8) | (2u << 4) | (1u << 16) | (8u << 20) | (6u << 24), 0);
  EXPECT_EQ(256u, GuestSurfaceSize(surface).width);
  EXPECT_EQ(64u, GuestSurfaceSize(surface).height);
}

}  // namespace
}  // namespace gpu
