/*
 * Turns guest resource headers into texture descriptions and computes byte sizes from a constant
 * format table. DescribeGuestTexture copies a header's words out of guest memory and decodes them
 * into a TextureDesc, whose format code then selects the table row that the size functions use.
 * Those functions build on each other: a level, a run of levels, a face padded to 128 bytes, the
 * whole texture. The index over the rows is shared by every caller, so it is filled once, under a
 * once flag, before a reference to it is handed out.
 */
#include "gpu/texture_formats.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gpu/guest_memory.h"

namespace gpu {
namespace {

struct Row {
  uint8_t code;
  TextureFormat format;
};

constexpr TextureFormat Colour(const char* name, uint8_t bits, uint8_t swizzled) {
  return {name, bits, swizzled, 0, 0, 0};
}
// The `bits` field holds bytes per block here, not bits per texel, so size code has to test
// `compressed` before it divides by 8.
constexpr TextureFormat Dxt(const char* name, uint8_t bytes, uint8_t kind) {
  return {name, bytes, 0, 1, 0, kind};
}
constexpr TextureFormat Depth(const char* name, uint8_t bits, uint8_t swizzled) {
  return {name, bits, swizzled, 0, 1, KindDepth};
}

constexpr TextureFormat Unknown{"unknown", 0, 0, 0, 0, 0};

constexpr Row Rows[] = {
    {0x00, Colour("L8", 8, 1)},
    {0x01, Colour("AL8", 8, 1)},
    {0x02, Colour("A1R5G5B5", 16, 1)},
    {0x03, Colour("X1R5G5B5", 16, 1)},
    {0x04, Colour("A4R4G4B4", 16, 1)},
    {0x05, Colour("R5G6B5", 16, 1)},
    {0x06, Colour("A8R8G8B8", 32, 1)},
    {0x07, Colour("X8R8G8B8", 32, 1)},
    {0x0B, Colour("P8", 8, 1)},
    {0x0C, Dxt("DXT1", 8, 1)},
    {0x0E, Dxt("DXT3", 16, 2)},
    {0x0F, Dxt("DXT5", 16, 3)},
    {0x10, Colour("LIN_A1R5G5B5", 16, 0)},
    {0x11, Colour("LIN_R5G6B5", 16, 0)},
    {0x12, Colour("LIN_A8R8G8B8", 32, 0)},
    {0x13, Colour("LIN_L8", 8, 0)},
    {0x16, Colour("LIN_R8B8", 16, 0)},
    {0x17, Colour("LIN_G8B8", 16, 0)},
    {0x19, Colour("A8", 8, 1)},
    {0x1A, Colour("A8L8", 16, 1)},
    {0x1B, Colour("LIN_AL8", 8, 0)},
    {0x1C, Colour("LIN_X1R5G5B5", 16, 0)},
    {0x1D, Colour("LIN_A4R4G4B4", 16, 0)},
    {0x1E, Colour("LIN_X8R8G8B8", 32, 0)},
    {0x1F, Colour("LIN_A8", 8, 0)},
    {0x20, Colour("LIN_A8L8", 16, 0)},
    {0x24, Colour("YUY2", 16, 0)},
    {0x25, Colour("UYVY", 16, 0)},
    {0x27, Colour("L6V5U5", 16, 1)},
    {0x28, Colour("V8U8", 16, 1)},
    {0x29, Colour("R8B8", 16, 1)},
    {0x2A, Depth("D24S8", 32, 1)},
    {0x2B, Depth("F24S8", 32, 1)},
    {0x2C, Depth("D16", 16, 1)},
    {0x2D, Depth("F16", 16, 1)},
    {0x2E, Depth("LIN_D24S8", 32, 0)},
    {0x2F, Depth("LIN_F24S8", 32, 0)},
    {0x30, Depth("LIN_D16", 16, 0)},
    {0x31, Depth("LIN_F16", 16, 0)},
    {0x32, Colour("L16", 16, 1)},
    {0x33, Colour("V16U16", 32, 1)},
    {0x35, Colour("LIN_L16", 16, 0)},
    {0x36, Colour("LIN_V16U16", 32, 0)},
    {0x37, Colour("LIN_L6V5U5", 16, 0)},
    {0x38, Colour("R5G5B5A1", 16, 1)},
    {0x39, Colour("R4G4B4A4", 16, 1)},
    {0x3A, Colour("A8B8G8R8", 32, 1)},
    {0x3B, Colour("B8G8R8A8", 32, 1)},
    {0x3C, Colour("R8G8B8A8", 32, 1)},
    {0x3D, Colour("LIN_R5G5B5A1", 16, 0)},
    {0x3E, Colour("LIN_R4G4B4A4", 16, 0)},
    {0x3F, Colour("LIN_A8B8G8R8", 32, 0)},
    {0x40, Colour("LIN_B8G8R8A8", 32, 0)},
    {0x41, Colour("LIN_R8G8B8A8", 32, 0)},
};
static_assert(sizeof(Rows) / sizeof(Rows[0]) == 54);

TextureFormatTable table;
std::once_flag table_once;

uint32_t Held(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(value); }
// The sum is made in 64 bits, so a held size of 0xFFFFFFFF stays held instead of wrapping to 0. 84
// becomes 128, and 128 stays 128.
uint32_t RoundUp128(uint32_t value) { return Held((uint64_t(value) + 127) & ~uint64_t(127)); }

}  // namespace

const TextureFormatTable& BuildTextureFormatTable() {
  std::call_once(table_once, [] {
    // Each slot gets the unknown row first, because FindTextureFormat dereferences the entry
    // without a null check.
    table.fill(&Unknown);
    for (const Row& row : Rows) table[row.code] = &row.format;
  });
  return table;
}

const TextureFormat& FindTextureFormat(uint32_t code) {
  return code > 255 ? Unknown : *TextureFormats()[code];
}

bool DescribeGuestTexture(uint32_t header, texturedumper::TextureDesc& out) {
  if (header == 0) return false;
  uint32_t words[5];
  {
    const GuestMemoryHold hold;  // checked and read in one step
    const uint8_t* p = GuestSpan(header, 20);
    if (!p) return false;
    std::memcpy(words, p, sizeof(words));
  }
  const uint32_t common = words[0], data = words[1], format = words[3], size = words[4];
  // Bit 18 must be set and bit 17 clear. Bit 16 is not tested, so the type values 0x40000 and
  // 0x50000 both pass.
  if ((common & 0x60000) != 0x40000) return false;

  texturedumper::TextureDesc d;
  d.data = GuestDataAddress(data);
  d.format = (format >> 8) & 0xFF;
  d.cube = (format >> 2) & 1;
  d.levels = (format >> 16) & 0xF;
  if (d.levels == 0) d.levels = 1;
  // A nonzero size word holds explicit sides less one and the pitch in units of 64 bytes less one.
  // For example, 0x271DF27F gives 0x27F + 1 = 640 wide, 0x1DF + 1 = 480 high and (0x27 + 1) x 64 =
  // 2560 bytes of pitch. Such a resource is linear with one level, whatever its format row says.
  if (size != 0) {
    d.width = (size & 0xFFF) + 1;
    d.height = ((size >> 12) & 0xFFF) + 1;
    d.depth = 1;
    d.levels = 1;
    d.pitch = ((size >> 24) + 1) * 64;
    d.linear = 1;
    out = d;
    return true;
  }
  // Without a size word the sides are powers of two kept as exponents: 8 means 256 texels. The
  // depth exponent counts only when the dimension field is 3.
  d.width = 1u << ((format >> 20) & 0xF);
  d.height = 1u << ((format >> 24) & 0xF);
  d.depth = ((format >> 4) & 0xF) == 3 ? 1u << ((format >> 28) & 0xF) : 1;
  const TextureFormat& row = FindTextureFormat(d.format);
  // A code without a row counts as linear with 0 bits, so its pitch and level sizes come out as 0.
  d.linear = row.swizzled ? 0 : (row.compressed ? 0 : 1);
  d.pitch = (d.width * row.bits) >> 3;
  out = d;
  return true;
}

bool DescribeGuestTextureAt(const uint32_t* header, texturedumper::TextureDesc& out) {
  return header && *header && DescribeGuestTexture(*header, out);
}

uint32_t TextureLevelSize(const texturedumper::TextureDesc& desc, uint32_t level) {
  if (desc.linear) return Held(uint64_t(desc.height) * desc.pitch);
  const TextureFormat& row = FindTextureFormat(desc.format);
  // The mask keeps the shift below 32, the range in which C++ defines it.
  const uint32_t shift = level & 31;
  uint32_t w = desc.width >> shift, h = desc.height >> shift, d = desc.depth >> shift;
  // A side that has shrunk away still counts as one texel: 8 x 2 at level 2 is 2 x 1.
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  if (d == 0) d = 1;
  if (row.compressed) {
    // Partial blocks take a whole one: 6 texels across need 2 blocks, and a 2 x 2 DXT1 level still
    // takes 8 bytes.
    uint32_t across = (w + 3) >> 2, down = (h + 3) >> 2;
    if (across == 0) across = 1;
    if (down == 0) down = 1;
    return Held(uint64_t(across) * down * d * row.bits);
  }
  return Held((uint64_t(w) * h * d * row.bits) >> 3);
}

// The sizes of the levels before `levelCount`, which is also the offset of that level within its
// face; 0 gives 0. A swizzled 4 x 4 texture of 32 bits has level 2 at 64 + 16 = 80.
uint32_t TextureLevelOffset(const texturedumper::TextureDesc& desc, uint32_t levelCount) {
  uint64_t sum = 0;
  for (uint32_t level = 0; level < levelCount; ++level) sum += TextureLevelSize(desc, level);
  return Held(sum);
}

uint32_t TextureFaceSize(const texturedumper::TextureDesc& desc) {
  return desc.levels == 0 ? 0 : RoundUp128(TextureLevelOffset(desc, desc.levels));
}

// Each of the six cube faces carries its padding, the last one too; a texture that is not a cube
// is not padded.
uint32_t TextureSize(const texturedumper::TextureDesc& desc) {
  return desc.cube ? Held(6ull * TextureFaceSize(desc)) : TextureLevelOffset(desc, desc.levels);
}

// The guest address is left out on purpose: two textures at different addresses can have the same
// shape.
bool SameTextureShape(const texturedumper::TextureDesc& a, const texturedumper::TextureDesc& b) {
  return a.format == b.format && a.width == b.width && a.height == b.height && a.depth == b.depth &&
         a.levels == b.levels && a.pitch == b.pitch && a.cube == b.cube && a.linear == b.linear;
}

uint32_t HostTextureLevels(const texturedumper::TextureDesc& desc) {
  // Counts the halvings of the largest side down to 1: 256 x 64 has a chain of 9, so a header that
  // claims 12 levels gets 9.
  uint32_t largest = std::max({desc.width, desc.height, desc.depth, 1u}), chain = 1;
  while (largest >>= 1) ++chain;
  return std::min(std::max(desc.levels, 1u), chain);
}

// Five swizzled codes have a linear twin here; the other swizzled ones, 0x04 for example, fall
// back to 0x1E. Linear, DXT and unknown codes come back unchanged.
uint32_t LinearTargetFormat(uint32_t code) {
  switch (code) {
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    default: break;
  }
  return (code == 0 || FindTextureFormat(code).swizzled) ? 0x1E : code;
}

uint32_t LinearDepthFormat(uint32_t code) {
  // The four swizzled depth codes lie 4 below their linear forms in the same order, so 0x2C
  // becomes 0x30. A code that is not a depth format gives 0x2E.
  if (code >= 0x2A && code <= 0x2D) return code + 4;
  return FindTextureFormat(code).depth ? code : 0x2E;
}

SurfaceSize GuestSurfaceSize(const SurfaceRef& surface) {
  texturedumper::TextureDesc desc;
  if (DescribeGuestTexture(surface.header, desc)) return {desc.width, desc.height};
  return {640, 480};
}

}  // namespace gpu
