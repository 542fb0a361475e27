#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/tests/fake_guest.h"
#include "gpu/tests/log_capture.h"
#include "gpu/texture_level.h"

namespace gpu {
namespace {

using texturedumper::TextureDesc;
using test::Desc;

// Source texels numbered 0, 1, 2, ... as 32-bit words (B = the number).
std::vector<uint8_t> Numbered(uint32_t count) {
  std::vector<uint8_t> bytes(count * 4);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = i | 0xFF000000u;
    std::memcpy(&bytes[i * 4], &v, 4);
  }
  return bytes;
}

uint32_t TexelAt(const std::vector<uint8_t>& out, size_t index) {
  uint32_t v;
  std::memcpy(&v, &out[index * 4], 4);
  return v;
}

TEST(TextureLevel, MortonMasks) {
  const MortonMasks square = MortonMasksFor(4, 4, 1);
  EXPECT_EQ(0b0101u, square.x);
  EXPECT_EQ(0b1010u, square.y);
  const MortonMasks tall = MortonMasksFor(2, 8, 1);
  EXPECT_EQ(0b0001u, tall.x);
  EXPECT_EQ(0b1110u, tall.y);
  const MortonMasks cube = MortonMasksFor(2, 2, 2);
  EXPECT_EQ(1u, cube.x);
  EXPECT_EQ(2u, cube.y);
  EXPECT_EQ(4u, cube.z);
  const MortonMasks wide = MortonMasksFor(65536, 65536, 1);
  EXPECT_EQ(0x55555555u, wide.x);
  EXPECT_EQ(0xAAAAAAAAu, wide.y);
  // 65536 x 65536 x 2 needs 33 bits: y's last one is dropped.
  const MortonMasks huge = MortonMasksFor(65536, 65536, 2);
  EXPECT_EQ(4u, huge.z);
  EXPECT_EQ(16, __builtin_popcount(huge.x));
  EXPECT_EQ(15, __builtin_popcount(huge.y));
  EXPECT_EQ(11u, Deposit(5, tall.y) | Deposit(1, tall.x));
}

TEST(TextureLevel, Unswizzles) {
  std::vector<uint8_t> out;
  uint32_t pitch = 0;
  const auto src = Numbered(16);
  CopyTextureLevel(Desc(0x06, 4, 4), 0, 0, src.data(), src.size(), nullptr, out, pitch);
  ASSERT_EQ(64u, out.size());
  EXPECT_EQ(16u, pitch);
  EXPECT_EQ(1u, TexelAt(out, 1) & 0xFF);        // (1, 0)
  EXPECT_EQ(2u, TexelAt(out, 4) & 0xFF);        // (0, 1)
  EXPECT_EQ(4u, TexelAt(out, 2) & 0xFF);        // (2, 0)
  EXPECT_EQ(15u, TexelAt(out, 15) & 0xFF);      // (3, 3)

  CopyTextureLevel(Desc(0x06, 2, 8), 0, 0, src.data(), src.size(), nullptr, out, pitch);
  EXPECT_EQ(11u, TexelAt(out, 5 * 2 + 1) & 0xFF);  // (1, 5)

  const auto volume = Numbered(8);
  CopyTextureLevel(Desc(0x06, 2, 2, 1, 2), 0, 0, volume.data(), volume.size(), nullptr, out, pitch);
  ASSERT_EQ(32u, out.size());
  EXPECT_EQ(7u, TexelAt(out, 4 + 2 + 1) & 0xFF);  // (1, 1, 1): slice 1 follows slice 0
  EXPECT_EQ(4u, TexelAt(out, 4) & 0xFF);

  // Level 3 of a 16 x 4 texture is 2 x 1, after 256 + 64 + 16 texels.
  const auto levels = Numbered(16 * 4 + 8 * 2 + 4 * 1 + 2);
  CopyTextureLevel(Desc(0x06, 16, 4, 4), 3, 0, levels.data(), levels.size(), nullptr, out, pitch);
  ASSERT_EQ(8u, out.size());
  EXPECT_EQ(8u, pitch);
  EXPECT_EQ(84u, TexelAt(out, 0) & 0xFF);
  EXPECT_EQ(85u, TexelAt(out, 1) & 0xFF);
}

TEST(TextureLevel, EveryTexelOfLargerLevels) {
  // The tile paths (a plain copy for A8R8G8B8, a conversion for X8R8G8B8) and
  // the row path (a 2-wide level) against the deposit of every coordinate;
  // sides that are not multiples of 4 (a pack's or a later caller's sizes)
  // end inside a tile. The source holds exactly the texels the level reads.
  struct Case {
    uint32_t code, w, h, d;
  };
  for (const Case& c : {Case{0x06, 16, 8, 1}, Case{0x07, 8, 16, 1}, Case{0x06, 2, 16, 1}, Case{0x06, 4, 4, 4},
                        Case{0x06, 6, 6, 1}, Case{0x07, 6, 6, 1}, Case{0x06, 12, 5, 1}, Case{0x07, 5, 12, 2}}) {
    const MortonMasks m = MortonMasksFor(c.w, c.h, c.d);
    const auto src = Numbered((Deposit(c.w - 1, m.x) | Deposit(c.h - 1, m.y) | Deposit(c.d - 1, m.z)) + 1);
    std::vector<uint8_t> out;
    uint32_t pitch = 0;
    CopyTextureLevel(Desc(c.code, c.w, c.h, 1, c.d), 0, 0, src.data(), src.size(), nullptr, out, pitch);
    ASSERT_EQ(out.size(), size_t(c.w) * c.h * c.d * 4) << c.code << " " << c.w << "x" << c.h;
    for (uint32_t z = 0; z < c.d; ++z)
      for (uint32_t y = 0; y < c.h; ++y)
        for (uint32_t x = 0; x < c.w; ++x)
          ASSERT_EQ(Deposit(x, m.x) | Deposit(y, m.y) | Deposit(z, m.z) | 0xFF000000u,
                    TexelAt(out, (z * c.h + y) * c.w + x)) << c.code << " " << x << " " << y << " " << z;
  }
}

TEST(TextureLevel, ConvertsTexels) {
  struct Case {
    uint32_t code;
    std::vector<uint8_t> source;
    uint8_t b, g, r, a;
  };
  const Case cases[] = {
      {0x02, {0x1F, 0x80}, 255, 0, 0, 255},        // A1R5G5B5: blue, alpha bit
      {0x10, {0x00, 0x7C}, 0, 0, 255, 0},          // LIN_A1R5G5B5: red, no alpha
      {0x03, {0x10, 0x00}, 132, 0, 0, 255},        // X1R5G5B5: E5(16) = 128 | 4
      {0x04, {0x21, 0x43}, 17, 34, 51, 68},        // A4R4G4B4
      {0x05, {0xE0, 0x07}, 0, 255, 0, 255},        // R5G6B5: green
      {0x06, {1, 2, 3, 4}, 1, 2, 3, 4},
      {0x1E, {1, 2, 3, 4}, 1, 2, 3, 255},
      {0x01, {9}, 9, 9, 9, 9},
      {0x19, {9}, 255, 255, 255, 9},
      {0x1A, {9, 8}, 9, 9, 9, 8},
      {0x16, {9, 8}, 9, 9, 8, 8},
      {0x28, {9, 8}, 9, 8, 9, 8},
      {0x27, {0x1F, 0xFC}, 255, 0, 255, 255},      // L6V5U5: L 63, V 0, U 31
      {0x32, {0x34, 0x12}, 0x12, 0x12, 0x12, 255},
      {0x33, {1, 2, 3, 4}, 0, 4, 2, 255},
      {0x38, {0x01, 0xF8}, 0, 0, 255, 255},        // R5G5B5A1: red, alpha bit 0
      {0x39, {0x12, 0x34}, 17, 68, 51, 34},        // R4G4B4A4: A=2 B=1 G=4 R=3
      {0x3A, {1, 2, 3, 4}, 3, 2, 1, 4},
      {0x3B, {1, 2, 3, 4}, 4, 3, 2, 1},
      {0x3C, {1, 2, 3, 4}, 2, 3, 4, 1},
      {0x00, {7}, 7, 7, 7, 255},                   // L8
      {0x34, {7}, 7, 7, 7, 255},                   // a code without a row
  };
  for (const Case& c : cases) {
    uint8_t out[4];
    ConvertTexel(c.code, c.source.data(), out);  // reads only the texel's own bytes
    EXPECT_EQ((std::vector<uint8_t>{c.b, c.g, c.r, c.a}), std::vector<uint8_t>(out, out + 4)) << c.code;
  }
}

TEST(TextureLevel, CompressedPalettedYuvAndDepth) {
  std::vector<uint8_t> out;
  uint32_t pitch = 0;
  const std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyTextureLevel(Desc(0x0C, 1, 1), 0, 0, block.data(), block.size(), nullptr, out, pitch);
  EXPECT_EQ(block, out);
  EXPECT_EQ(8u, pitch);

  uint32_t palette[256] = {};
  palette[5] = 10 | (20 << 8) | (30 << 16) | (40u << 24);
  const std::vector<uint8_t> indices = {5, 0, 0, 0};
  CopyTextureLevel(Desc(0x0B, 2, 2), 0, 0, indices.data(), indices.size(), palette, out, pitch);
  EXPECT_EQ((std::vector<uint8_t>{10, 20, 30, 40}), std::vector<uint8_t>(out.begin(), out.begin() + 4));
  CopyTextureLevel(Desc(0x0B, 2, 2), 0, 0, indices.data(), indices.size(), nullptr, out, pitch);
  EXPECT_EQ((std::vector<uint8_t>{5, 5, 5, 255}), std::vector<uint8_t>(out.begin(), out.begin() + 4));

  // YUY2: Y0 16 (black), Y1 235 (white); then Y 255 clamps to white.
  const std::vector<uint8_t> yuy2 = {16, 128, 235, 128, 255, 128, 255, 128};
  CopyTextureLevel(Desc(0x24, 4, 1), 0, 0, yuy2.data(), yuy2.size(), nullptr, out, pitch);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}), out);
  // A 3-texel UYVY row: texel 2 is the second pair's Y0, no fourth texel is written.
  TextureDesc uyvy = Desc(0x25, 3, 1);
  uyvy.pitch = 8;
  const std::vector<uint8_t> uyvyBytes = {128, 16, 128, 235, 128, 235, 128, 16};
  CopyTextureLevel(uyvy, 0, 0, uyvyBytes.data(), uyvyBytes.size(), nullptr, out, pitch);
  ASSERT_EQ(12u, out.size());
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}), out);

  auto depth = [&](uint32_t code, std::vector<uint8_t> bytes) {
    TextureDesc d = Desc(code, 1, 1);
    CopyTextureLevel(d, 0, 0, bytes.data(), bytes.size(), nullptr, out, pitch);
    float f;
    std::memcpy(&f, out.data(), 4);
    return f;
  };
  EXPECT_EQ(1.0f, depth(0x30, {0xFF, 0xFF}));
  EXPECT_EQ(1.0f, depth(0x2E, {0x5A, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(1.0f, depth(0x2A, {0x00, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(1.0f, depth(0x2F, {0x00, 0x00, 0x00, 0x7F}));  // (0x7F0000 << 7) = 1.0f's bits
  EXPECT_FLOAT_EQ(1.0f, depth(0x31, {0xFF, 0xFF}));        // the largest 16-bit float
}

TEST(TextureLevel, LinearLevelsAndCubeFaces) {
  std::vector<uint8_t> out;
  uint32_t pitch = 0;
  TextureDesc linear = Desc(0x12, 2, 2);
  linear.pitch = 64;
  std::vector<uint8_t> bytes(64 * 4);
  bytes[64 * 2] = 0xAB;  // level 1 begins height x pitch bytes further
  CopyTextureLevel(linear, 1, 0, bytes.data(), bytes.size(), nullptr, out, pitch);
  ASSERT_EQ(16u, out.size());
  EXPECT_EQ(0xAB, out[0]);

  TextureDesc cube = Desc(0x06, 4, 4);
  cube.cube = 1;
  const auto faces = Numbered(6 * 32);  // face size 64 bytes rounded to 128: 32 texels a face
  CopyTextureLevel(cube, 0, 2, faces.data(), faces.size(), nullptr, out, pitch);
  EXPECT_EQ(64u, TexelAt(out, 0) & 0xFF);
}

TEST(TextureLevel, RefusesLevelsPastTheData) {
  test::FakeGuest guest;
  logcapture::Lines().clear();
  std::vector<uint8_t> out(5);
  uint32_t pitch = 9;
  const auto src = Numbered(15);  // one texel short of 4 x 4
  CopyTextureLevel(Desc(0x06, 4, 4), 0, 0, src.data(), src.size(), nullptr, out, pitch);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0u, pitch);
  CopyTextureLevel(Desc(0x06, 4, 4), 0, 0, nullptr, 0, nullptr, out, pitch);
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(logcapture::Lines().empty());
  EXPECT_NE(std::string::npos, logcapture::Lines()[0].text.find("A8R8G8B8"));

  // Through guest memory: a texture that ends exactly at the end of memory
  // is copied, one level further is refused, as is a huge one.
  TextureDesc d = Desc(0x06, 4, 4, 2);
  d.data = test::Virtual + test::VirtualSize - 64;
  CopyGuestTextureLevel(d, 0, 0, nullptr, out, pitch);
  EXPECT_EQ(64u, out.size());
  CopyGuestTextureLevel(d, 1, 0, nullptr, out, pitch);
  EXPECT_TRUE(out.empty());
  TextureDesc huge = Desc(0x34, 32768, 32768);  // no row: one byte of source stands for every texel
  huge.data = test::Virtual;
  CopyGuestTextureLevel(huge, 0, 0, nullptr, out, pitch);
  EXPECT_TRUE(out.empty());
  // Many refusals: the log keeps a bounded number of lines.
  for (int i = 0; i < 100; ++i) CopyGuestTextureLevel(d, 1, 0, nullptr, out, pitch);
  EXPECT_LE(logcapture::Lines().size(), 8u);
}

}  // namespace
}  // namespace gpu
