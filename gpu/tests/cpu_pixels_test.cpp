#include <gtest/gtest.h>

#include <memory>

#include "gpu/cpu_pixels.h"
#include "gpu/guest_rows.h"
#include "gpu/tests/fake_guest.h"
#include "gpu/tests/log_capture.h"

namespace gpu {
namespace {

using namespace gpu::test;

constexpr uint32_t Header = Virtual;
constexpr uint32_t Pixels = Physical + 0x1000;

uint32_t Texel(const CpuPixels& p, uint32_t x, uint32_t y) {
  uint32_t value;
  std::memcpy(&value, p.bytes.data() + size_t(y) * p.pitch + x * 4, 4);
  return value;
}

TargetRecord Record(uint32_t width, uint32_t height) {
  TargetRecord record;
  record.width = width;
  record.height = height;
  record.dataAddress = Pixels;
  record.byteSize = RowPitch(width) * height;
  return record;
}

SurfaceRef SurfaceAt(const FakeGuest& guest, uint32_t code, uint32_t width, uint32_t height, uint32_t pitch) {
  SurfaceRef s;
  s.header = Header;
  s.data = Pixels - 0x80000000;
  s.format = code << 8;
  s.size = (width - 1) | ((height - 1) << 12) | ((pitch / 64 - 1) << 24);
  guest.Header(Header, SurfaceCommon, s.data, s.format, s.size);
  return s;
}

TEST(CpuPixels, EveryColourFormatIsReplacedWholeThroughTheLevelCopy) {
  FakeGuest guest;
  TargetRecord record = Record(4, 2);
  // R5G6B5, 16 bits a pixel: all red.
  const SurfaceRef r5g6b5 = SurfaceAt(guest, 0x11, 4, 2, 64);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) guest.Put16(Pixels + y * 64 + x * 2, 0xF800);
  CpuPixels p;
  ASSERT_TRUE(PrepareCpuPixels(record, r5g6b5, p));
  EXPECT_EQ(p.blend, 0);
  EXPECT_EQ(p.width, 4u);
  EXPECT_EQ(p.height, 2u);
  EXPECT_EQ(Texel(p, 3, 1), 0xFFFF0000u);
  // X8R8G8B8 comes out opaque.
  const SurfaceRef x8 = SurfaceAt(guest, 0x1E, 4, 2, 64);
  guest.Put32(Pixels, 0x0000FF00);
  ASSERT_TRUE(PrepareCpuPixels(record, x8, p));
  EXPECT_EQ(Texel(p, 0, 0), 0xFF00FF00u);
}

TEST(CpuPixels, AfterAReadBackOnlyThePixelsTheProcessorChangedAreBlended) {
  FakeGuest guest;
  TargetRecord record = Record(2, 2);
  const SurfaceRef a8 = SurfaceAt(guest, 0x12, 2, 2, 64);
  record.writtenBack = {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
  for (uint32_t at : {0u, 4u, 64u, 68u}) guest.Put32(Pixels + at, 0xFF0000FF);
  guest.Put32(Pixels + 68, 0x00FF0000);
  CpuPixels p;
  ASSERT_TRUE(PrepareCpuPixels(record, a8, p));
  EXPECT_EQ(p.blend, 1);
  EXPECT_EQ(Texel(p, 0, 0), 0u);
  EXPECT_EQ(Texel(p, 1, 1), 0xFFFF0000u);
  // A renderer whose draw failed has not taken them in: they are found again.
  ASSERT_TRUE(PrepareCpuPixels(record, a8, p));
  EXPECT_EQ(Texel(p, 1, 1), 0xFFFF0000u);
  NoteContentTaken(record);
  ASSERT_TRUE(PrepareCpuPixels(record, a8, p));
  EXPECT_EQ(Texel(p, 1, 1), 0u);
  // Drawn into since the read-back: the whole surface again.
  record.drawnSinceReadBack = 1;
  ASSERT_TRUE(PrepareCpuPixels(record, a8, p));
  EXPECT_EQ(p.blend, 0);
  EXPECT_EQ(Texel(p, 0, 0), 0xFF0000FFu);
}

// A swizzled 16-bit target read back keeps the GPU's drawing as a linear one
// does: only the pixel the processor wrote since is blended over it.
TEST(CpuPixels, ASwizzledTargetReadBackBlendsOnlyTheProcessorsPixels) {
  FakeGuest guest;
  TargetRecord record = Record(8, 4);
  record.guestFormat = 0x05;  // swizzled R5G6B5
  SurfaceRef swizzled;
  swizzled.header = Header;
  swizzled.data = Pixels - 0x80000000;
  swizzled.format = (0x05u << 8) | (1u << 16) | (3u << 20) | (2u << 24);  // 8 x 4
  guest.Header(Header, SurfaceCommon, swizzled.data, swizzled.format, 0);
  const std::vector<uint32_t> red(8 * 4, 0xFFFF0000u);
  WriteGuestRows(0x05, guest.At(Pixels), 64, reinterpret_cast<const uint8_t*>(red.data()), 32, 8, 4,
                 &record.writtenBack);
  guest.Put16(Pixels + 25 * 2, 0x001F);  // pixel (5, 2) in Morton order, blue
  CpuPixels p;
  ASSERT_TRUE(PrepareCpuPixels(record, swizzled, p));
  EXPECT_EQ(p.blend, 1);
  EXPECT_EQ(Texel(p, 5, 2), 0xFF0000FFu);
  EXPECT_EQ(Texel(p, 2, 1), 0u);
}

TEST(CpuPixels, DepthAndUnreadableSurfacesGiveNothing) {
  FakeGuest guest;
  logcapture::Lines().clear();
  TargetRecord record = Record(4, 4);
  CpuPixels p;
  EXPECT_FALSE(PrepareCpuPixels(record, SurfaceAt(guest, 0x2A, 4, 4, 64), p));  // a depth format
  record.isDepth = 1;
  EXPECT_FALSE(PrepareCpuPixels(record, SurfaceAt(guest, 0x12, 4, 4, 64), p));
  record.isDepth = 0;
  SurfaceRef outside = SurfaceAt(guest, 0x12, 4, 4, 64);
  guest.Put32(Header + 4, Physical + PhysicalSize - 64 - 0x80000000);  // the rows run past guest memory
  EXPECT_FALSE(PrepareCpuPixels(record, outside, p));
  EXPECT_TRUE(p.bytes.empty());
  SurfaceRef none;
  EXPECT_FALSE(PrepareCpuPixels(record, none, p));
  // A 4 x 4 target whose header now describes a swizzled 32768 x 1 texture:
  // no image beyond the devices' sides is asked for.
  const SurfaceRef wide = SurfaceAt(guest, 0x12, 4, 4, 64);
  guest.Header(Header, SurfaceCommon, wide.data, (0x06u << 8) | (1u << 16) | (15u << 20), 0);
  EXPECT_FALSE(PrepareCpuPixels(record, wide, p));
  EXPECT_TRUE(p.bytes.empty());
  ASSERT_FALSE(logcapture::Lines().empty());
  EXPECT_NE(logcapture::Lines().back().text.find("a 32768x1 surface"), std::string::npos);
}

TEST(CpuPixels, AStageTextureOutsideGuestMemoryIsNotSampled) {
  FakeGuest guest;
  logcapture::Lines().clear();
  auto state = std::make_unique<DrawState>();
  StageBinding binding;
  texturedumper::TextureDesc desc;
  // 256 x 256 A8R8G8B8 starting 64 KB before the end of the fake physical memory.
  guest.Header(Header, TextureCommon, Physical + PhysicalSize - 0x10000 - 0x80000000, FormatWord(0x06, 8, 8, 1), 0);
  state->textures[1] = Header;
  EXPECT_FALSE(DescribeStageTexture(*state, 1, binding, desc));
  guest.Put32(Header + 4, 0x50000000);
  EXPECT_FALSE(DescribeStageTexture(*state, 1, binding, desc));
  ASSERT_EQ(logcapture::Lines().size(), 2u);
  EXPECT_NE(logcapture::Lines()[1].text.find("texture of format 06 at 50000000 (262144 bytes) lies outside guest "
                                              "memory; stage 1 samples nothing"),
            std::string::npos);
  EXPECT_EQ(TextureSignature(desc, 0), 0u) << "unreadable bytes are never hashed";
  guest.Put32(Header + 4, Pixels - 0x80000000);
  EXPECT_TRUE(DescribeStageTexture(*state, 1, binding, desc));
  EXPECT_NE(TextureSignature(desc, 0), TextureSignature(desc, 1));
}

}  // namespace
}  // namespace gpu
