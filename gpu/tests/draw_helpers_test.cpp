#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gpu/draw_helpers.h"
#include "gpu/guest_hash.h"
#include "gpu/hash64.h"
#include "gpu/tests/fake_guest.h"
#include "gpu/write_stamps.h"
#include "gpu/tests/log_capture.h"
#include "gpu/vertex_input.h"

namespace gpu {
namespace {

using namespace gpu::test;

TEST(DrawHelpers, SmallRules) {
  EXPECT_EQ(64u, RowPitch(1));
  EXPECT_EQ(64u, RowPitch(16));
  EXPECT_EQ(128u, RowPitch(17));
  EXPECT_EQ(2560u, RowPitch(640));
  EXPECT_EQ(448u, RowPitch(100));
  EXPECT_EQ(256u, RowPitch(100, 2));  // 16-bit pixels
  const uint32_t kinds[][2] = {{0, 87}, {1, 71}, {2, 74}, {3, 77}, {4, 41}, {9, 87}};
  for (auto [kind, format] : kinds) EXPECT_EQ(format, DxgiFormatForKind(kind));
  EXPECT_EQ(2u, DepthFormatClass(0x2C));
  EXPECT_EQ(2u, DepthFormatClass(0x30));
  EXPECT_EQ(1u, DepthFormatClass(0x2A));
  EXPECT_EQ(0x2468ACEull * 2 + 1, TargetKey(0x2468ACE, 1));
  EXPECT_EQ((Float4{1, 0, 0, 1}), ColorToFloat4(0xFFFF0000));
  EXPECT_EQ(1.0f, FloatFromBits(0x3F800000));
  EXPECT_EQ(5, ScaleCoordinate(3, 1.9f));
  EXPECT_EQ(2147483647, ScaleCoordinate(0xFFFFFFFF, 4.0f));

  texturedumper::TextureDesc desc = Desc(0x06, 4, 4, 1, 1, true);
  EXPECT_EQ(3u, TextureDimension(desc));
  desc.cube = 0;
  EXPECT_EQ(1u, TextureDimension(desc));
  desc.depth = 4;
  EXPECT_EQ(2u, TextureDimension(desc));

  VertexInput input;
  input.topology = 2;
  EXPECT_EQ(4u, PrimitiveTopology(input));  // a fan drawn as a list
  input.strip = 1;
  EXPECT_EQ(5u, PrimitiveTopology(input));
  input.topology = 1;
  EXPECT_EQ(3u, PrimitiveTopology(input));
  input.topology = 0;
  EXPECT_EQ(1u, PrimitiveTopology(input));
}

// The guest bytes a target's content hash covers: no more than its pixels
// take, so that a write beside a small swizzled target is not taken for one
// into it.
TEST(DrawHelpers, TargetByteSizes) {
  struct Case {
    bool depth;
    uint32_t width, height, code, bytes;
  } cases[] = {
      {false, 640, 480, 0x12, 2560 * 480},  // linear A8R8G8B8: whole pitched rows
      {false, 8, 4, 0x11, 64 * 4},          // linear R5G6B5: rows padded to 64 bytes
      {false, 8, 4, 0x05, 8 * 4 * 2},       // swizzled R5G6B5: the pixels, no padding
      {false, 8, 4, 0x06, 8 * 4 * 4},       // swizzled A8R8G8B8
      {false, 64, 64, 0x06, 64 * 64 * 4},
      {true, 8, 4, 0x2A, 8 * 4 * 4},        // depth: 4 bytes a pixel
  };
  for (const Case& c : cases)
    EXPECT_EQ(TargetByteSize(c.depth, c.width, c.height, c.code), c.bytes)
        << c.width << "x" << c.height << " " << c.code;
}

TEST(DrawHelpers, ReadBackFits) {
  logcapture::Lines().clear();
  EXPECT_TRUE(ReadBackFits(640, 480, 640 * 480 * 4, 0x80010000));
  EXPECT_TRUE(ReadBackFits(0, 480, 0, 0));
  EXPECT_TRUE(ReadBackFits(640, 480, 640 * 480 * 2, 0x80010000, 2));  // 16-bit pixels
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(ReadBackFits(640, 480, 640 * 480 * 2, 0x80010000));
  ASSERT_EQ(8u, logcapture::Lines().size());  // the ninth refusal is no longer logged
  EXPECT_EQ("gpu: a 640 x 480 image is not copied back to 80010000, where the game now has 614400 bytes",
            logcapture::Lines()[0].text);
}

TEST(DrawHelpers, CpuWrittenPixels) {
  FakeGuest guest;
  TargetRecord record;
  record.width = 2;
  record.height = 2;
  record.dataAddress = Physical;
  record.writtenBack = {1, 2, 3, 4};
  guest.Put32(Physical, 1);
  guest.Put32(Physical + 4, 2);
  guest.Put32(Physical + 64, 3);
  guest.Put32(Physical + 68, 4);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), FindCpuWrittenPixels(record));
  guest.Put32(Physical + 68, 0x00123456);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0xFF123456}), FindCpuWrittenPixels(record));
  // Found again until the renderer has drawn them and says so.
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0xFF123456}), FindCpuWrittenPixels(record));
  record.byteSize = 128;
  NoteContentTaken(record);
  EXPECT_EQ(0x00123456u, record.writtenBack[3]);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), FindCpuWrittenPixels(record));
  record.dataAddress = Physical + PhysicalSize - 8;  // its rows run past memory
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), FindCpuWrittenPixels(record));
}

TEST(DrawHelpers, TextureChanged) {
  FakeGuest guest;
  const uint32_t header = Virtual, pixels = Physical + 0x1000;
  guest.Put32(header + 4, pixels - 0x80000000);  // the header's data word
  TargetRecord record;
  record.width = 2;
  record.height = 2;
  record.dataAddress = pixels;
  record.byteSize = 128;
  EXPECT_FALSE(TextureChanged(record));  // never stamped: nothing to look at
  BumpWriteStamp(header);
  EXPECT_TRUE(TextureChanged(record));  // first look: the hash is new
  // Not taken in (the renderer could not upload it now): still a change.
  EXPECT_TRUE(TextureChanged(record));
  NoteContentTaken(record);
  EXPECT_EQ(record.contentHash, HashGuestRange(pixels, 128));
  EXPECT_FALSE(TextureChanged(record));  // taken in: the stamp has not moved since
  BumpWriteStamp(header);
  EXPECT_FALSE(TextureChanged(record));  // stamped, but the bytes are the same
  EXPECT_FALSE(TextureChanged(record));

  // Rows written back by a read-back that the game then changes and puts back
  // the hash cannot tell apart; the kept rows can.
  record.writtenBack = {0, 0, 0, 7};
  BumpWriteStamp(header);
  EXPECT_TRUE(TextureChanged(record));
  EXPECT_TRUE(TextureChanged(record));
  record.drawnSinceReadBack = 1;  // drawn since: the kept rows say nothing
  BumpWriteStamp(header);
  EXPECT_FALSE(TextureChanged(record));

  record.dataAddress = Physical + PhysicalSize - 8;  // outside guest memory
  guest.Put32(header + 4, record.dataAddress - 0x80000000);
  BumpWriteStamp(header);
  EXPECT_FALSE(TextureChanged(record));
}

TEST(DrawHelpers, Palettes) {
  FakeGuest guest;
  auto state = std::make_unique<DrawState>();
  const texturedumper::TextureDesc p8 = Desc(0x0B, 4, 4);
  PaletteRecord palette;
  palette.entries[100] = 0xABCDEF;
  EXPECT_FALSE(FetchPalette(*state, 0, p8, palette));  // no palette bound
  state->palettes[0] = Virtual;
  guest.Put32(Virtual, 3u << 30);  // 32 entries
  guest.Put32(Virtual + 4, 0x00110000);  // Physical + 0x10000
  for (uint32_t i = 0; i < 256; ++i) guest.Put32(Physical + 0x10000 + 4 * i, 0xFF000000 | i);
  ASSERT_TRUE(FetchPalette(*state, 0, p8, palette));
  EXPECT_EQ(0xFF00001Fu, palette.entries[31]);
  EXPECT_EQ(0u, palette.entries[32]);
  EXPECT_EQ(0xABCDEFu, palette.entries[100]);  // entries past n keep what the record held
  EXPECT_EQ(Physical + 0x10000, palette.address);
  EXPECT_EQ(Hash64(palette.entries, 1024, HashSeed), palette.hash);
  EXPECT_FALSE(FetchPalette(*state, 0, Desc(0x06, 4, 4), palette));
  guest.Put32(Virtual + 4, 0x03FFFF00);  // entries outside guest memory
  EXPECT_FALSE(FetchPalette(*state, 0, p8, palette));
}

TEST(DrawHelpers, TexCoordsWithinUnit) {
  float vertices[3][4] = {{0, 0, 0, 1}, {0, 0, 1.0f, -0.0001f}, {0, 0, 0.5f, 0.5f}};
  VertexInput input;
  input.vertexCount = 3;
  input.usedRegisters = 1 | (1 << 9);
  input.elements[9] = {16, 0, 8};
  input.buffers[0] = {vertices, sizeof(vertices), 16};
  EXPECT_TRUE(TexCoordsWithinUnit(input));
  vertices[1][2] = 1.00011f;
  EXPECT_FALSE(TexCoordsWithinUnit(input));
  vertices[1][2] = 1.0f;
  input.buffers[0].size = 40;  // fewer than vertexCount x stride bytes
  EXPECT_FALSE(TexCoordsWithinUnit(input));
  input.buffers[0].size = sizeof(vertices);
  input.usedRegisters = 1;  // no coordinates checked
  EXPECT_FALSE(TexCoordsWithinUnit(input));
}

TEST(DrawHelpers, PointSpriteStage) {
  auto state = std::make_unique<DrawState>();
  auto shader = std::make_shared<VertexShader>();
  shader->programWords = {0, 0, 0, 0};
  state->vertexShader = shader;
  state->vertexShaderHandle = 0x11;
  state->renderStates[118] = 1;
  state->stageStates[3][12] = 4;
  EXPECT_TRUE(UsesPointSpriteStage(*state, PrimitivePointList));
  EXPECT_FALSE(UsesPointSpriteStage(*state, PrimitiveTriangleList));
  state->stageStates[3][12] = 1;
  EXPECT_FALSE(UsesPointSpriteStage(*state, PrimitivePointList));
  EXPECT_FALSE(AnyStageWraps(*state));
  state->stageStates[2][1] = 1;
  EXPECT_TRUE(AnyStageWraps(*state));

  state->stageStates[3][5] = 7;
  state->textures[3] = 0x1234;
  state->textures[1] = 0x5678;
  state->palettes[3] = 0x9ABC;
  auto sprite = std::make_unique<DrawState>(SpriteStageZero(*state));
  EXPECT_EQ(7u, sprite->stageStates[0][5]);
  EXPECT_EQ(0x1234u, sprite->textures[0]);
  EXPECT_EQ(0x9ABCu, sprite->palettes[0]);
  EXPECT_EQ(0u, sprite->textures[1]);
  EXPECT_EQ(0u, sprite->textures[3]);
  for (int s = 1; s < 4; ++s) {
    EXPECT_EQ(1u, sprite->stageStates[s][12]);
    EXPECT_EQ(1u, sprite->stageStates[s][16]);
  }
  EXPECT_EQ(shader, sprite->vertexShader);

  const std::string hlsl = SpriteSizeHlsl();
  EXPECT_NE(std::string::npos, hlsl.find("[maxvertexcount(4)]"));
  EXPECT_NE(std::string::npos, hlsl.find("v[0].tc3.x * v[0].pos.w / surf.xy"));
  EXPECT_NE(std::string::npos, hlsl.find("struct VOut"));
}

TEST(DrawHelpers, GuestRectangles) {
  FakeGuest guest;
  const int32_t rect[8] = {1, 2, 3, 4, -5, 6, 70, 80};
  std::memcpy(guest.At(Virtual), rect, sizeof(rect));
  guest.Put32(Virtual + 0x100 + 8, 33);
  guest.Put32(Virtual + 0x100 + 12, 44);
  const GuestRect r = ReadGuestRect(Virtual, 1);
  EXPECT_EQ((std::vector<int32_t>{-5, 6, 70, 80}), (std::vector<int32_t>{r.x1, r.y1, r.x2, r.y2}));
  const GuestCopyRect c = ReadGuestCopyRect(Virtual, Virtual + 0x100, 1);
  EXPECT_EQ(33.0f, c.destinationX);
  EXPECT_EQ(44.0f, c.destinationY);
  const GuestCopyRect own = ReadGuestCopyRect(Virtual, 0, 0);
  EXPECT_EQ(1.0f, own.destinationX);
  EXPECT_EQ(2.0f, own.destinationY);
  const GuestRect wild = ReadGuestRect(0xFFFFFFF0, 1);  // wraps past 4 GB
  EXPECT_EQ(0, wild.x2);
  EXPECT_EQ(0, ReadGuestPoint(0x12345678, 0).x);

  TargetRecord target;
  target.width = 640;
  target.height = 480;
  target.hostWidth = 1280;
  target.hostHeight = 960;
  EXPECT_EQ((std::array<int32_t, 4>{20, 0, 1280, 960}), ScaleClearRect(target, 10, -5, 700, 500));
}

}  // namespace
}  // namespace gpu
