#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/copy_rects.h"
#include "gpu/draw_state.h"
#include "gpu/pixel_constants.h"
#include "gpu/texture_level.h"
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

// --- Run copies against the element-by-element copy ----------------------------

// A texture of the table: swizzled and compressed ones take their sides from
// the format word (powers of two), linear ones from the size word, with the
// row rounded up to 64 bytes.
struct Texture {
  uint32_t code, width, height;
};

uint32_t Log2(uint32_t side) { return uint32_t(__builtin_ctz(side)); }

void PutTexture(FakeGuest& guest, uint32_t header, uint32_t data, const Texture& t) {
  const TextureFormat& format = FindTextureFormat(t.code);
  if (format.swizzled || format.compressed) {
    guest.Header(header, TextureCommon, data, FormatWord(t.code, Log2(t.width), Log2(t.height), 1), 0);
    return;
  }
  const uint32_t pitch = (t.width * format.bits / 8 + 63) / 64 * 64;
  guest.Header(header, TextureCommon, data, t.code << 8, (t.width - 1) | ((t.height - 1) << 12) | ((pitch / 64 - 1) << 24));
}

// The copy as it was made before it went in runs of elements: one Morton
// deposit and one move of each element, rectangles in order, rows and then
// columns ascending; on a snapshot of physical memory.
void ElementByElement(std::vector<uint8_t>& memory, uint32_t count, uint32_t rects, uint32_t points,
                      const FakeGuest& guest) {
  texturedumper::TextureDesc s, d;
  ASSERT_TRUE(DescribeGuestTexture(SourceHeader, s) && DescribeGuestTexture(DestinationHeader, d));
  const TextureFormat& format = FindTextureFormat(s.format);
  const uint32_t unit = format.compressed ? format.bits : format.bits / 8, e = format.compressed ? 4 : 1;
  auto offset = [&](const texturedumper::TextureDesc& t, uint32_t c, uint32_t r) -> uint64_t {
    if (format.compressed) return (uint64_t(r) * ((t.width + 3) >> 2) + c) * unit;
    if (t.linear) return uint64_t(r) * t.pitch + uint64_t(c) * unit;
    const MortonMasks m = MortonMasksFor(t.width, t.height, 1);
    return uint64_t(Deposit(c, m.x) | Deposit(r, m.y)) * unit;
  };
  const int64_t sc = (s.width + e - 1) / e, sr = (s.height + e - 1) / e;
  const int64_t dcs = (d.width + e - 1) / e, drs = (d.height + e - 1) / e;
  const bool whole = rects == 0 || count == 0;
  const int32_t edge = int32_t(e);
  for (uint32_t i = 0; i < (whole ? 1 : count); ++i) {
    int32_t left = 0, top = 0, right = int32_t(s.width), bottom = int32_t(s.height);
    if (!whole) {
      left = int32_t(guest.Get32(rects + 16 * i));
      top = int32_t(guest.Get32(rects + 16 * i + 4));
      right = int32_t(guest.Get32(rects + 16 * i + 8));
      bottom = int32_t(guest.Get32(rects + 16 * i + 12));
    }
    const int32_t px = !whole && points ? int32_t(guest.Get32(points + 8 * i)) : left;
    const int32_t py = !whole && points ? int32_t(guest.Get32(points + 8 * i + 4)) : top;
    const int64_t rowShift = int64_t(py / edge) - top / edge, columnShift = int64_t(px / edge) - left / edge;
    for (int64_t r = std::max<int64_t>(top / edge, 0); r < std::min<int64_t>((int64_t(bottom) + edge - 1) / edge, sr);
         ++r) {
      for (int64_t c = std::max<int64_t>(left / edge, 0);
           c < std::min<int64_t>((int64_t(right) + edge - 1) / edge, sc); ++c) {
        const int64_t dr = r + rowShift, dc = c + columnShift;
        if (dr < 0 || dr >= drs || dc < 0 || dc >= dcs) continue;
        std::memmove(&memory[d.data - Physical + offset(d, uint32_t(dc), uint32_t(dr))],
                     &memory[s.data - Physical + offset(s, uint32_t(c), uint32_t(r))], unit);
      }
    }
  }
}

struct RunCase {
  const char* name;
  Texture source, destination;
  std::vector<std::array<int32_t, 4>> rects;  // none: the whole source
  std::vector<std::array<int32_t, 2>> points;  // none: each rectangle's own corner
  bool onItself = false;                       // the destination's data is the source's
};

// Formats of 8, 16 and 32 bits and DXT blocks; swizzled, linear and both
// ways between them; odd and non-square sizes; sub-rectangles at odd and at
// even offsets, past the edges, overlapping at the destination; a texture
// copied onto itself; copies larger than one piece. Each leaves physical
// memory byte for byte as the element-by-element copy does.
TEST(CopyRectsOnCpu, RunsOfElementsAsElementByElement) {
  constexpr uint32_t A8R8G8B8 = 0x06, R5G6B5 = 0x05, L8 = 0x00, LinA8R8G8B8 = 0x12, LinX8R8G8B8 = 0x1E,
                     LinR5G6B5 = 0x11, LinL8 = 0x13, Dxt1 = 0x0C, Dxt5 = 0x0F;
  const RunCase cases[] = {
      {"swizzled to swizzled, whole", {A8R8G8B8, 64, 64}, {A8R8G8B8, 64, 64}, {}, {}},
      {"swizzled to swizzled, 8 apart", {A8R8G8B8, 256, 256}, {A8R8G8B8, 256, 256}, {{5, 3, 250, 200}}, {{13, 11}}},
      {"swizzled to swizzled, odd shift", {A8R8G8B8, 128, 128}, {A8R8G8B8, 64, 128}, {{1, 2, 100, 77}}, {{4, 9}}},
      {"swizzled non-square, other shapes", {A8R8G8B8, 128, 32}, {A8R8G8B8, 32, 128}, {{3, 1, 127, 31}, {0, 0, 32, 32}},
       {{0, 0}, {0, 96}}},
      {"swizzled 16-bit, rectangles of both kinds", {R5G6B5, 64, 16}, {R5G6B5, 16, 64}, {{2, 2, 14, 16}, {0, 0, 8, 8}},
       {{1, 40}, {8, 8}}},
      {"linear to swizzled, odd sizes", {LinA8R8G8B8, 37, 23}, {A8R8G8B8, 64, 32}, {}, {}},
      {"linear to swizzled, to an odd point", {LinA8R8G8B8, 37, 23}, {A8R8G8B8, 64, 32}, {{2, 1, 37, 22}}, {{7, 4}}},
      {"linear to swizzled 16-bit, odd rows", {LinR5G6B5, 30, 20}, {R5G6B5, 32, 32}, {{1, 1, 29, 19}}, {{0, 3}}},
      {"swizzled to linear, to a point", {A8R8G8B8, 32, 32}, {LinX8R8G8B8, 45, 19}, {{3, 5, 29, 30}}, {{17, 2}}},
      {"linear 16-bit, overlapping at the destination", {LinR5G6B5, 33, 17}, {LinR5G6B5, 50, 40},
       {{0, 0, 33, 17}, {5, 5, 20, 12}}, {{3, 4}, {4, 3}}},
      {"8-bit, reaching past both edges", {L8, 16, 16}, {LinL8, 15, 9}, {{-3, -2, 10, 20}, {12, 0, 40, 4}},
       {{-1, 2}, {10, -1}}},
      {"DXT1 blocks, a sub-rectangle", {Dxt1, 32, 32}, {Dxt1, 16, 16}, {{1, 1, 14, 9}}, {{5, 6}}},
      {"DXT5 blocks, whole", {Dxt5, 16, 32}, {Dxt5, 32, 16}, {}, {}},
      {"swizzled onto itself, a column over", {A8R8G8B8, 32, 32}, {A8R8G8B8, 32, 32}, {{0, 0, 31, 32}}, {{1, 0}}, true},
      {"linear onto itself, down and left", {LinA8R8G8B8, 40, 30}, {LinA8R8G8B8, 40, 30}, {{3, 0, 40, 29}}, {{0, 1}},
       true},
      {"linear onto itself, along its rows", {LinR5G6B5, 40, 30}, {LinR5G6B5, 40, 30}, {{0, 2, 37, 30}}, {{3, 2}},
       true},
      {"swizzled, larger than a piece", {A8R8G8B8, 512, 256}, {A8R8G8B8, 512, 256}, {}, {}},
      {"linear to swizzled, larger than a piece", {LinA8R8G8B8, 300, 300}, {A8R8G8B8, 512, 256}, {{0, 0, 300, 300}},
       {{100, -20}}},
  };
  constexpr uint32_t SourceAt = Physical, DestinationAt = Physical + 0x80000;
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGuest guest;
    PutTexture(guest, SourceHeader, SourceAt, c.source);
    PutTexture(guest, DestinationHeader, c.onItself ? SourceAt : DestinationAt, c.destination);
    uint8_t* memory = guest.At(Physical);
    for (uint32_t i = 0; i < PhysicalSize; ++i) memory[i] = uint8_t((i * 2654435761u) >> 13);
    for (size_t i = 0; i < c.rects.size(); ++i)
      for (uint32_t k = 0; k < 4; ++k) guest.Put32(Rects + uint32_t(16 * i + 4 * k), uint32_t(c.rects[i][k]));
    for (size_t i = 0; i < c.points.size(); ++i)
      for (uint32_t k = 0; k < 2; ++k) guest.Put32(Points + uint32_t(8 * i + 4 * k), uint32_t(c.points[i][k]));
    const uint32_t count = uint32_t(c.rects.size()), points = c.points.empty() ? 0 : Points;
    std::vector<uint8_t> expected(memory, memory + PhysicalSize);
    ElementByElement(expected, count, Rects, points, guest);
    ASSERT_TRUE(CopyRectsOnCpu(SurfaceRef{SourceHeader}, SurfaceRef{DestinationHeader}, count, Rects, points));
    size_t first = 0;
    while (first < PhysicalSize && memory[first] == expected[first]) ++first;
    EXPECT_EQ(first, size_t(PhysicalSize)) << "the first byte that differs";
  }
}

// Guest memory that watches the copy's destination: the most of its bytes
// that changed within one hold, and, once `loseWhenWritten` is set, the
// destination gone as soon as a hold has written its first word, as when
// another guest thread frees it between two pieces.
class WatchedDestination final : public FakeGuest {
 public:
  WatchedDestination(uint32_t at, uint32_t bytes) : at_(at), bytes_(bytes) {}
  bool loseWhenWritten = false;
  mutable uint32_t mostPerHold = 0;
  // A word of guest memory, lost or not.
  uint32_t Word(uint32_t address) const {
    uint32_t value;
    std::memcpy(&value, FakeGuest::Span(address, 4), 4);
    return value;
  }

  void HoldMemory() const override {
    if (depth_++ == 0) before_.assign(FakeGuest::Span(at_, 1), FakeGuest::Span(at_, 1) + bytes_);
  }
  void ReleaseMemory() const override {
    if (--depth_ != 0) return;
    const uint8_t* now = FakeGuest::Span(at_, 1);
    uint32_t changed = 0;
    for (uint32_t i = 0; i < bytes_; ++i) changed += now[i] != before_[i];
    mostPerHold = std::max(mostPerHold, changed);
    lost_ = lost_ || (loseWhenWritten && std::memcmp(now, before_.data(), 4) != 0);
  }
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (lost_ && address < at_ + bytes_ && uint64_t(address) + size > at_) return nullptr;
    return FakeGuest::Span(address, size);
  }

 private:
  uint32_t at_, bytes_;
  mutable uint32_t depth_ = 0;
  mutable bool lost_ = false;
  mutable std::vector<uint8_t> before_;
};

// A large copy holds guest memory a piece at a time, each piece looking at
// both textures again: no hold writes half of a 512 KB copy, and a
// destination freed after the first piece is written no further; the copy
// says it failed, and the destination's write stamp stays.
TEST(CopyRectsOnCpu, HoldsAPieceAtATime) {
  constexpr uint32_t DestinationAt = Physical + 0x80000, Bytes = 512 * 256 * 4;
  WatchedDestination guest(DestinationAt, Bytes);
  PutTexture(guest, SourceHeader, Physical, {0x06, 512, 256});
  PutTexture(guest, DestinationHeader, DestinationAt, {0x06, 512, 256});
  std::memset(guest.At(Physical), 0x5A, Bytes);
  ASSERT_TRUE(CopyRectsOnCpu(SurfaceRef{SourceHeader}, SurfaceRef{DestinationHeader}, 0, 0, 0));
  EXPECT_EQ(guest.Get32(DestinationAt + Bytes - 4), 0x5A5A5A5Au);
  EXPECT_GT(guest.mostPerHold, 0u);
  EXPECT_LE(guest.mostPerHold, Bytes / 2) << "bytes written under one hold";

  std::memset(guest.At(Physical), 0xA5, Bytes);
  const uint64_t stamp = GetWriteStamp(DestinationAt);
  guest.loseWhenWritten = true;
  EXPECT_FALSE(CopyRectsOnCpu(SurfaceRef{SourceHeader}, SurfaceRef{DestinationHeader}, 0, 0, 0));
  EXPECT_EQ(guest.Word(DestinationAt), 0xA5A5A5A5u) << "the first piece";
  EXPECT_EQ(guest.Word(DestinationAt + Bytes - 4), 0x5A5A5A5Au) << "written after the free";
  EXPECT_EQ(GetWriteStamp(DestinationAt), stamp);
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
