// The data side of the sample title's scene, written into guest memory as
// the title lays it out: a swizzled texture, a palettized one, a compressed
// one, a cube map, an FVF stream drawn as an indexed triangle list and a
// declared stream with an element the host cannot fetch drawn as an indexed
// strip. The checks are on what a renderer receives from the front end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gpu/draw_helpers.h"
#include "gpu/draw_state.h"
#include "gpu/tests/fake_guest.h"
#include "gpu/texture_level.h"
#include "gpu/vertex_declarations.h"
#include "gpu/vertex_input.h"

namespace gpu {
namespace {

using namespace gpu::test;

// Headers in virtual memory, data in physical memory (headers hold physical addresses).
constexpr uint32_t Swizzled = Virtual, Paletted = Virtual + 0x20, Palette = Virtual + 0x40,
                   Compressed = Virtual + 0x60, Cube = Virtual + 0x80, FvfStream = Virtual + 0xA0,
                   DeclaredStream = Virtual + 0xC0;
constexpr uint32_t PhysicalBase = Physical - 0x80000000;

class SampleScene : public ::testing::Test {
 protected:
  void SetUp() override {
    // 8 x 8 A8R8G8B8, two levels: texel n of the data holds n.
    guest.Header(Swizzled, TextureCommon, PhysicalBase, FormatWord(0x06, 3, 3, 2), 0);
    for (uint32_t i = 0; i < 64 + 16; ++i) guest.Put32(Physical + 4 * i, i);
    // 4 x 4 P8 with a 256-entry palette.
    guest.Header(Paletted, TextureCommon, PhysicalBase + 0x1000, FormatWord(0x0B, 2, 2, 1), 0);
    for (uint32_t i = 0; i < 16; ++i) *guest.At(Physical + 0x1000 + i) = uint8_t(15 - i);
    guest.Put32(Palette, 0x00030001);
    guest.Put32(Palette + 4, PhysicalBase + 0x2000);
    for (uint32_t i = 0; i < 256; ++i) guest.Put32(Physical + 0x2000 + 4 * i, 0xFF000000u | (i << 16));
    // 8 x 8 DXT1: four blocks.
    guest.Header(Compressed, TextureCommon, PhysicalBase + 0x3000, FormatWord(0x0C, 3, 3, 1), 0);
    for (uint32_t i = 0; i < 32; ++i) *guest.At(Physical + 0x3000 + i) = uint8_t(0xD0 + i);
    // A 4 x 4 X8R8G8B8 cube map, one level: faces 128 bytes apart.
    guest.Header(Cube, TextureCommon, PhysicalBase + 0x4000, FormatWord(0x07, 2, 2, 1, 2, 0, true), 0);
    for (uint32_t f = 0; f < 6; ++f)
      for (uint32_t i = 0; i < 16; ++i) guest.Put32(Physical + 0x4000 + 128 * f + 4 * i, f << 8 | i);
    // Vertex buffers.
    guest.Header(FvfStream, 0x00010001, PhysicalBase + 0x10000, 0, 0);
    guest.Header(DeclaredStream, 0x00010001, PhysicalBase + 0x20000, 0, 0);
  }

  std::vector<uint8_t> Level(uint32_t header, uint32_t level, uint32_t face, const uint32_t* palette,
                             uint32_t& pitch) {
    texturedumper::TextureDesc desc;
    EXPECT_TRUE(DescribeGuestTexture(header, desc));
    std::vector<uint8_t> out;
    CopyGuestTextureLevel(desc, level, face, palette, out, pitch);
    return out;
  }
  static uint32_t TexelAt(const std::vector<uint8_t>& bytes, size_t i) {
    uint32_t v;
    std::memcpy(&v, &bytes[4 * i], 4);
    return v;
  }

  FakeGuest guest;
};

TEST_F(SampleScene, TexturesAsTheRenderersReceiveThem) {
  uint32_t pitch = 0;
  // Swizzled, level 1 (4 x 4 after the 64 texels of level 0): texel (1, 1) is Morton 3.
  auto level1 = Level(Swizzled, 1, 0, nullptr, pitch);
  ASSERT_EQ(64u, level1.size());
  EXPECT_EQ(16u, pitch);
  EXPECT_EQ(64u + 3, TexelAt(level1, 5));
  EXPECT_EQ(64u + 15, TexelAt(level1, 15));

  // Palettized: the stage's palette fetched and looked up.
  auto state = std::make_unique<DrawState>();
  state->textures[0] = Paletted;
  state->palettes[0] = Palette;
  texturedumper::TextureDesc desc;
  ASSERT_TRUE(DescribeGuestTexture(Paletted, desc));
  PaletteRecord palette;
  ASSERT_TRUE(FetchPalette(*state, 0, desc, palette));
  auto paletted = Level(Paletted, 0, 0, palette.entries, pitch);
  ASSERT_EQ(64u, paletted.size());
  EXPECT_EQ(0xFF0F0000u, TexelAt(paletted, 0));  // index 15 at Morton 0
  EXPECT_EQ(0xFF0C0000u, TexelAt(paletted, 5));  // (1, 1) is Morton 3: index 12

  // Compressed: the blocks as stored, two across.
  auto blocks = Level(Compressed, 0, 0, nullptr, pitch);
  ASSERT_EQ(32u, blocks.size());
  EXPECT_EQ(16u, pitch);
  EXPECT_EQ(0xD0, blocks[0]);
  EXPECT_EQ(0xEF, blocks[31]);
  ASSERT_TRUE(DescribeGuestTexture(Compressed, desc));
  EXPECT_EQ(71u, DxgiFormatForKind(FindTextureFormat(desc.format).kind));  // BC1

  // Cube map: face 3, texel (2, 0) is Morton 4; alpha made opaque.
  ASSERT_TRUE(DescribeGuestTexture(Cube, desc));
  EXPECT_EQ(3u, TextureDimension(desc));
  EXPECT_EQ(768u, TextureSize(desc));
  auto face = Level(Cube, 0, 3, nullptr, pitch);
  EXPECT_EQ(0xFF000304u, TexelAt(face, 2));
}

TEST_F(SampleScene, DrawsAsTheRenderersReceiveThem) {
  auto state = std::make_unique<DrawState>();
  VertexInput input;

  // FVF 0x142: position, diffuse, one set of two floats; 24 bytes a vertex;
  // an indexed triangle list the host draws with the game's own indices.
  state->vertexShaderHandle = 0x142;
  state->streams[0] = {FvfStream, 24};
  const uint16_t list[] = {4, 5, 6, 6, 5, 7};
  state->indices.baseVertex = 2;
  ASSERT_TRUE(PrepareVertexInput(*state, PrimitiveTriangleList, 0, 6, list, input));
  // The guest's vertices 6 to 9, copied: the renderer reads them after the hold ends.
  EXPECT_EQ(0, std::memcmp(guest.At(Physical + 0x10000 + 6 * 24), input.buffers[0].data, 4 * 24));
  EXPECT_EQ(4u * 24, input.buffers[0].size);
  EXPECT_EQ(list, input.indexData);
  EXPECT_EQ(-4, input.baseVertex);
  EXPECT_EQ(6u, input.elements[0].format);   // R32G32B32_FLOAT
  EXPECT_EQ(87u, input.elements[3].format);  // the diffuse colour as B8G8R8A8
  EXPECT_EQ(12u, input.elements[3].offset);
  EXPECT_EQ(16u, input.elements[9].format);  // R32G32_FLOAT
  EXPECT_EQ(uint16_t(1 | 1 << 3 | 1 << 9), input.usedRegisters);
  EXPECT_EQ(4u, PrimitiveTopology(input));

  // A declaration whose packed normal sits at offset 14, where the host
  // cannot fetch it: the strip is converted on the CPU into float4 vertices.
  auto shader = std::make_shared<VertexShader>();
  shader->declarationTokens = {0x20000000, 0x40320000, 0x40110005, 0x40160002, 0xFFFFFFFF};
  ParseVertexShaderDeclaration(*shader);
  EXPECT_EQ(18u, shader->streamStrides[0]);
  state->vertexShader = shader;
  state->vertexShaderHandle = 0x11;
  state->streams[0] = {DeclaredStream, 20};
  state->indices.baseVertex = 0;
  for (uint32_t v = 0; v < 4; ++v) {
    guest.PutFloat(Physical + 0x20000 + 20 * v, float(v));
    guest.Put16(Physical + 0x20000 + 20 * v + 12, 32767);
    const uint32_t up = 1023u << 11;  // (0, 1, 0)
    guest.Put16(Physical + 0x20000 + 20 * v + 14, uint16_t(up));
    guest.Put16(Physical + 0x20000 + 20 * v + 16, uint16_t(up >> 16));
  }
  const uint16_t strip[] = {0, 1, 2, 3};
  ASSERT_TRUE(PrepareVertexInput(*state, PrimitiveTriangleStrip, 0, 4, strip, input));
  EXPECT_EQ(1u, input.bufferCount);
  EXPECT_EQ(48u, input.buffers[0].stride);  // three float4 registers
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 1, 3}), input.indexList);
  EXPECT_EQ(4u, PrimitiveTopology(input));
  const float* v3 = &input.converted[3 * 12];
  EXPECT_EQ(3.0f, v3[0]);                     // register 0: position x
  EXPECT_EQ((std::vector<float>{0, 1, 0, 1}), std::vector<float>(v3 + 4, v3 + 8));  // register 2: the normal
  EXPECT_EQ(1.0f, v3[8]);                     // register 5: the short, normalized
}

}  // namespace
}  // namespace gpu
