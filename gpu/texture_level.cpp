/*
 * Converts one level of one face of a guest texture into tightly packed host rows. Plan works out
 * where the level's bytes start, how many will be read and how large the result is; the entry
 * points check that range against a buffer or guest memory, and Run then calls the copy for the
 * chosen path. Colours come out as BGRA, depth as 32-bit floats, and DXT blocks are copied as they
 * are. Swizzled texels are found through one bit mask per axis. The copy functions check no bounds
 * themselves, so a change in what they read must be matched in Plan.
 */
#include "gpu/texture_level.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {
namespace {

using texturedumper::TextureDesc;

constexpr uint32_t CodeP8 = 0x0B;
constexpr uint32_t CodeYuy2 = 0x24;
constexpr uint32_t CodeUyvy = 0x25;
// Larger host images than this come only from damaged headers (the guest's
// largest textures are 4096 x 4096 texels, 64 MB as host texels).
constexpr uint64_t MaxHostLevelBytes = uint64_t{1} << 28;

CountedLog past_data_log;

// Colour conversions, grouped by the codes that share one (swizzled and
// linear forms alike).
enum class Group {
  A1R5G5B5, X1R5G5B5, A4R4G4B4, R5G6B5, A8R8G8B8, X8R8G8B8, AL8, A8, A8L8, R8B8, G8B8,
  L6V5U5, L16, V16U16, R5G5B5A1, R4G4B4A4, A8B8G8R8, B8G8R8A8, R8G8B8A8, Grey,
};

// L8, LIN_L8 and P8 have no case and end up as Grey, as do codes without a table row. Depth, DXT
// and YUV codes would too, but Plan sends those down other paths first.
Group GroupOf(uint32_t code) {
  switch (code) {
    case 0x02: case 0x10: return Group::A1R5G5B5;
    case 0x03: case 0x1C: return Group::X1R5G5B5;
    case 0x04: case 0x1D: return Group::A4R4G4B4;
    case 0x05: case 0x11: return Group::R5G6B5;
    case 0x06: case 0x12: return Group::A8R8G8B8;
    case 0x07: case 0x1E: return Group::X8R8G8B8;
    case 0x01: case 0x1B: return Group::AL8;
    case 0x19: case 0x1F: return Group::A8;
    case 0x1A: case 0x20: return Group::A8L8;
    case 0x16: case 0x29: return Group::R8B8;
    case 0x17: case 0x28: return Group::G8B8;
    case 0x27: case 0x37: return Group::L6V5U5;
    case 0x32: case 0x35: return Group::L16;
    case 0x33: case 0x36: return Group::V16U16;
    case 0x38: case 0x3D: return Group::R5G5B5A1;
    case 0x39: case 0x3E: return Group::R4G4B4A4;
    case 0x3A: case 0x3F: return Group::A8B8G8R8;
    case 0x3B: case 0x40: return Group::B8G8R8A8;
    case 0x3C: case 0x41: return Group::R8G8B8A8;
    default: return Group::Grey;
  }
}

// Source bytes a texel of the group occupies.
constexpr uint32_t GroupBytes(Group g) {
  switch (g) {
    case Group::AL8: case Group::A8: case Group::Grey: return 1;
    case Group::A8R8G8B8: case Group::X8R8G8B8: case Group::V16U16: case Group::A8B8G8R8:
    case Group::B8G8R8A8: case Group::R8G8B8A8: return 4;
    default: return 2;
  }
}

// Blue sits in the lowest byte, so a little-endian store gives the byte order B, G, R, A.
inline uint32_t Bgra(uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
  return b | (g << 8) | (r << 16) | (a << 24);
}
// Repeats the top bits in the freed low ones, so that the full range is reached: 31 gives 248 | 7
// = 255, 16 gives 128 | 4 = 132, and 0 stays 0.
inline uint32_t E5(uint32_t v) { return ((v << 3) | (v >> 2)) & 0xFF; }
inline uint32_t E6(uint32_t v) { return ((v << 2) | (v >> 4)) & 0xFF; }
// 17 is 0x11, so the digit is repeated: 8 becomes 0x88 and 15 becomes 255.
inline uint32_t E4(uint32_t v) { return v * 17; }

// Converts one source texel to a BGRA word, with the branch for the group picked at compile time.
// For R5G6B5, 0xF800 has red 31 and the rest 0, which gives 0xFFFF0000.
template <Group G>
inline uint32_t Texel(const uint8_t* s) {
  constexpr uint32_t bytes = GroupBytes(G);
  uint32_t v = 0;
  // memcpy allows unaligned sources and reads no byte beyond the texel; the bytes not read stay 0
  // in `v`.
  std::memcpy(&v, s, bytes);
  const uint32_t b0 = v & 0xFF, b1 = (v >> 8) & 0xFF, b2 = (v >> 16) & 0xFF, b3 = v >> 24;
  // A one-bit alpha becomes 0 or 255. In the branches below, L16 and V16U16 keep just the high
  // byte of each 16-bit value, and AL8 repeats its byte in all four channels, alpha included.
  if constexpr (G == Group::A1R5G5B5)
    return Bgra(E5(v & 31), E5((v >> 5) & 31), E5((v >> 10) & 31), (v & 0x8000) ? 255 : 0);
  else if constexpr (G == Group::X1R5G5B5)
    return Bgra(E5(v & 31), E5((v >> 5) & 31), E5((v >> 10) & 31), 255);
  else if constexpr (G == Group::A4R4G4B4)
    return Bgra(E4(v & 15), E4((v >> 4) & 15), E4((v >> 8) & 15), E4((v >> 12) & 15));
  else if constexpr (G == Group::R5G6B5)
    return Bgra(E5(v & 31), E6((v >> 5) & 63), E5((v >> 11) & 31), 255);
  else if constexpr (G == Group::A8R8G8B8)
    return v;
  else if constexpr (G == Group::X8R8G8B8)
    return v | 0xFF000000u;
  else if constexpr (G == Group::AL8)
    return b0 * 0x01010101u;
  else if constexpr (G == Group::A8)
    return Bgra(255, 255, 255, b0);
  else if constexpr (G == Group::A8L8)
    return Bgra(b0, b0, b0, b1);
  else if constexpr (G == Group::R8B8)
    return Bgra(b0, b0, b1, b1);
  else if constexpr (G == Group::G8B8)
    return Bgra(b0, b1, b0, b1);
  else if constexpr (G == Group::L6V5U5)
    return Bgra(E6((v >> 10) & 63), E5((v >> 5) & 31), E5(v & 31), 255);
  else if constexpr (G == Group::L16)
    return Bgra(b1, b1, b1, 255);
  else if constexpr (G == Group::V16U16)
    return Bgra(0, b3, b1, 255);
  else if constexpr (G == Group::R5G5B5A1)
    return Bgra(E5((v >> 1) & 31), E5((v >> 6) & 31), E5((v >> 11) & 31), (v & 1) ? 255 : 0);
  else if constexpr (G == Group::R4G4B4A4)
    return Bgra(E4((v >> 4) & 15), E4((v >> 8) & 15), E4((v >> 12) & 15), E4(v & 15));
  else if constexpr (G == Group::A8B8G8R8)
    return Bgra(b2, b1, b0, b3);
  else if constexpr (G == Group::B8G8R8A8)
    return Bgra(b3, b2, b1, b0);
  else if constexpr (G == Group::R8G8B8A8)
    return Bgra(b1, b2, b3, b0);
  else
    return Bgra(b0, b0, b0, 255);
}

// Calls f with the group as a compile-time constant, so that each loop is
// made once per conversion.
template <class F>
void WithGroup(Group g, F&& f) {
  // A group added to the enum needs a case here as well: without one, f is not called and the copy
  // writes nothing.
  switch (g) {
#define GPU_GROUP_CASE(name) \
  case Group::name: f(std::integral_constant<Group, Group::name>{}); return;
    GPU_GROUP_CASE(A1R5G5B5) GPU_GROUP_CASE(X1R5G5B5) GPU_GROUP_CASE(A4R4G4B4) GPU_GROUP_CASE(R5G6B5)
    GPU_GROUP_CASE(A8R8G8B8) GPU_GROUP_CASE(X8R8G8B8) GPU_GROUP_CASE(AL8) GPU_GROUP_CASE(A8)
    GPU_GROUP_CASE(A8L8) GPU_GROUP_CASE(R8B8) GPU_GROUP_CASE(G8B8) GPU_GROUP_CASE(L6V5U5)
    GPU_GROUP_CASE(L16) GPU_GROUP_CASE(V16U16) GPU_GROUP_CASE(R5G5B5A1) GPU_GROUP_CASE(R4G4B4A4)
    GPU_GROUP_CASE(A8B8G8R8) GPU_GROUP_CASE(B8G8R8A8) GPU_GROUP_CASE(R8G8B8A8) GPU_GROUP_CASE(Grey)
#undef GPU_GROUP_CASE
  }
}

inline void Store(uint8_t* out, size_t texel, uint32_t value) { std::memcpy(out + texel * 4, &value, 4); }

// Takes at most 4 bytes; the high bytes not read are 0.
inline uint32_t Load(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

inline float FloatBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

enum class Path { Compressed, Depth, Yuv, Linear, Swizzled };

// Where one level lies and what it becomes.
struct LevelPlan {
  Path path;
  uint32_t w, h, d;
  uint32_t bytesPerTexel;  // source bytes between neighbouring texels
  uint32_t readBytes;      // source bytes read per texel
  uint64_t start;          // source offset from level 0, face 0
  uint64_t needed;         // source bytes from `start` that the copy reads
  uint64_t outSize;
  uint32_t rowPitch;
  // Set for swizzled texels only; on the other paths it must not be relied on, and `readBytes` is
  // likewise unset for DXT and YUV.
  MortonMasks masks;
};

// Returns false for an empty texture or a result above MaxHostLevelBytes, and the plan is then
// only partly filled. True says nothing about memory: the caller still has to check `start` and
// `needed` against the real data.
bool Plan(const TextureDesc& desc, uint32_t level, uint32_t face, LevelPlan& plan) {
  const TextureFormat& row = FindTextureFormat(desc.format);
  // A linear level keeps the full size whatever `level` is, the same rule as in TextureLevelSize.
  if (desc.linear) {
    plan.w = desc.width;
    plan.h = desc.height;
    plan.d = 1;
  } else {
    const uint32_t shift = level & 31;
    plan.w = desc.width >> shift;
    plan.h = desc.height >> shift;
    plan.d = desc.depth >> shift;
    if (plan.w == 0) plan.w = 1;
    if (plan.h == 0) plan.h = 1;
    if (plan.d == 0) plan.d = 1;
  }
  // Tests the description's sides, because the clamp above has already raised zero sides to 1 for
  // swizzled levels. A linear side of 0 would make the (w - 1) and (h - 1) below wrap.
  if (desc.width == 0 || desc.height == 0) return false;
  plan.start = uint64_t(TextureLevelOffset(desc, level));
  // Faces lie one padded level chain apart, the same rounding as TextureFaceSize. A 4 x 4 cube of
  // 32-bit texels with 3 levels has 64 + 16 + 4 = 84 bytes a face, padded to 128, so face 2 starts
  // at 256.
  if (desc.cube) plan.start += uint64_t(face) * ((TextureLevelOffset(desc, desc.levels) + 127) & ~127u);
  const uint64_t w = plan.w, h = plan.h, d = plan.d;
  plan.bytesPerTexel = row.bits >> 3;

  if (row.compressed) {
    plan.path = Path::Compressed;
    // Sizes count blocks, and the row pitch covers one row of blocks: a 64 x 64 DXT5 level has 16
    // x 16 = 256 bytes a row and 4096 in all. Source and result have the same size because the
    // blocks are not decoded.
    const uint64_t across = (w + 3) >> 2, down = (h + 3) >> 2;
    plan.rowPitch = uint32_t(across * row.bits);
    plan.needed = plan.outSize = d * down * across * row.bits;
    return plan.outSize <= MaxHostLevelBytes;
  }
  plan.rowPitch = uint32_t(w * 4);
  plan.outSize = w * h * d * 4;
  if (plan.outSize > MaxHostLevelBytes) return false;
  if (row.kind == KindDepth) {
    plan.path = Path::Depth;
    plan.readBytes = plan.bytesPerTexel;
    if (desc.linear) {
      // Counts up to the end of the last texel rather than whole rows, since the last row's
      // padding need not exist. With 3 rows of 10 two-byte texels and a pitch of 64 this is 128 +
      // 18 + 2 = 148, not 192.
      plan.needed = (h - 1) * desc.pitch + (w - 1) * plan.bytesPerTexel + plan.readBytes;
    } else {
      // The masks are made for a depth of 1 because CopyDepth converts one slice, even though
      // `outSize` covers them all.
      plan.masks = MortonMasksFor(plan.w, plan.h, 1);
      // The last column and row together give the highest Morton index, as Deposit grows with its
      // coordinate and the masks share no bits. For 4 x 4 texels of 4 bytes that is 5 | 10 = 15,
      // so 15 x 4 + 4 = 64 bytes.
      plan.needed = uint64_t(Deposit(plan.w - 1, plan.masks.x) | Deposit(plan.h - 1, plan.masks.y)) *
                        plan.bytesPerTexel + plan.readBytes;
    }
    return true;
  }
  if (desc.format == CodeYuy2 || desc.format == CodeUyvy) {
    plan.path = Path::Yuv;
    // Texels come in pairs of 4 bytes, so an odd width reads a whole last pair: a width of 5 takes
    // 12 bytes.
    plan.needed = (h - 1) * desc.pitch + 2 * ((w + 1) & ~uint64_t{1});
    return true;
  }
  // The group decides how much is read and the table row how far apart texels are. For a code
  // without a row these differ: its step is 0, but Grey still reads one byte, which `needed` has
  // to include.
  plan.readBytes = GroupBytes(GroupOf(desc.format));
  // The layout follows the description and not the format row, so a surface with a size word is
  // read as rows even when its code is a swizzled one.
  if (desc.linear) {
    plan.path = Path::Linear;
    plan.needed = (h - 1) * desc.pitch + (w - 1) * plan.bytesPerTexel + plan.readBytes;
    return true;
  }
  plan.path = Path::Swizzled;
  plan.masks = MortonMasksFor(plan.w, plan.h, plan.d);
  plan.needed = uint64_t(Deposit(plan.w - 1, plan.masks.x) | Deposit(plan.h - 1, plan.masks.y) |
                         Deposit(plan.d - 1, plan.masks.z)) * plan.bytesPerTexel + plan.readBytes;
  return true;
}

// Computes the spread bits of every coordinate on an axis once, so that the loops over texels need
// only OR table entries instead of running Deposit each time.
std::vector<uint32_t> DepositTable(uint32_t count, uint32_t mask) {
  std::vector<uint32_t> table(count);
  for (uint32_t i = 0; i < count; ++i) table[i] = Deposit(i, mask);
  return table;
}

// Converts the first slice only; Run has zeroed the whole output beforehand.
void CopyDepth(const TextureDesc& desc, const LevelPlan& plan, const uint8_t* src, uint8_t* out) {
  const uint32_t code = desc.format;
  const std::vector<uint32_t> xs = desc.linear ? std::vector<uint32_t>() : DepositTable(plan.w, plan.masks.x);
  for (uint32_t y = 0; y < plan.h; ++y) {
    const uint32_t ybits = desc.linear ? 0 : Deposit(y, plan.masks.y);
    for (uint32_t x = 0; x < plan.w; ++x) {
      const uint64_t offset = desc.linear ? uint64_t(y) * desc.pitch + uint64_t(x) * plan.bytesPerTexel
                                          : uint64_t(xs[x] | ybits) * plan.bytesPerTexel;
      // 24-bit formats keep depth above a low byte that is dropped. D24 and D16 are divided by
      // their largest value, so all ones give 1.0. F24 is shifted so that its exponent lands in a
      // float's exponent field, and is not rescaled. F16 has 4 exponent and 12 mantissa bits:
      // adding 0x3C000000 raises the exponent by 120, so 0xFFFF becomes 511.9375, and the division
      // brings that to 1.0.
      const uint32_t v = Load(src + offset, plan.readBytes);
      float value;
      if (code == 0x2A || code == 0x2E)
        value = float(v >> 8) / 16777215.0f;
      else if (code == 0x2B || code == 0x2F)
        value = FloatBits((v >> 8) << 7);
      else if (code == 0x2C || code == 0x30)
        value = float(v & 0xFFFF) / 65535.0f;
      else
        value = FloatBits(((v & 0xFFFF) << 11) + 0x3C000000) / 511.9375f;
      std::memcpy(out + (size_t(y) * plan.w + x) * 4, &value, 4);
    }
  }
}

void CopyYuv(const TextureDesc& desc, const LevelPlan& plan, const uint8_t* src, uint8_t* out) {
  const bool yuy2 = desc.format == CodeYuy2;
  for (uint32_t y = 0; y < plan.h; ++y) {
    for (uint32_t x = 0; x < plan.w; x += 2) {
      const uint8_t* p = src + uint64_t(y) * desc.pitch + 2 * uint64_t(x);
      // Four bytes carry two lumas and one shared u and v: YUY2 stores them as Y0 U Y1 V, UYVY as
      // U Y0 V Y1.
      const int32_t y0 = yuy2 ? p[0] : p[1], u = yuy2 ? p[1] : p[0];
      const int32_t y1 = yuy2 ? p[2] : p[3], v = yuy2 ? p[3] : p[2];
      auto pixel = [&](int32_t luma) {
        // Fixed point with 8 fraction bits. The constants fold in the offsets of 16 for luma and
        // 128 for u and v, plus 128 for rounding: 56992 = 298 x 16 + 409 x 128 - 128. With u and v
        // at 128, luma 235 gives 65390 >> 8 = 255 and luma 16 gives 0. Other inputs can leave the
        // byte range, hence Clamp8.
        const int32_t r = (298 * luma + 409 * v - 56992) >> 8;
        const int32_t g = (298 * luma - 100 * u - 208 * v + 34784) >> 8;
        const int32_t b = (298 * luma + 516 * u - 70688) >> 8;
        return Bgra(Clamp8(b), Clamp8(g), Clamp8(r), 255);
      };
      const size_t texel = size_t(y) * plan.w + x;
      Store(out, texel, pixel(y0));
      // With an odd width the last pair has no second texel on this row; storing it would hit the
      // next row or run past the buffer.
      if (x + 1 < plan.w) Store(out, texel + 1, pixel(y1));
    }
  }
}

void CopyLinear(const TextureDesc& desc, const LevelPlan& plan, const uint8_t* src, uint8_t* out) {
  WithGroup(GroupOf(desc.format), [&](auto group) {
    constexpr Group G = decltype(group)::value;
    for (uint32_t y = 0; y < plan.h; ++y) {
      // Source rows are `pitch` bytes apart while output rows are packed at w x 4, so the guest's
      // row padding is dropped here.
      const uint8_t* row = src + uint64_t(y) * desc.pitch;
      uint8_t* target = out + size_t(y) * plan.w * 4;
      for (uint32_t x = 0; x < plan.w; ++x) Store(target, x, Texel<G>(row + size_t(x) * plan.bytesPerTexel));
    }
  });
}

// Morton index of texel (c, r) inside a 4 x 4 tile, by r x 4 + c: the tile is
// 16 consecutive source texels when x and y both have their first two bits.
constexpr uint8_t TileOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// True when the level is made of whole 4 x 4 tiles of 16 consecutive source
// texels: x and y both have their first two bits, and neither side ends
// inside a tile (a size that is not a power of two can).
bool WholeTiles(const LevelPlan& plan) {
  // 0x5 and 0xA are the interleaved bits 0101 and 1010. A level deeper than one slice fails the
  // test, because z then takes bit 2, and so does one with a side of 1 or 2.
  return (plan.masks.x & 0xF) == 0x5 && (plan.masks.y & 0xF) == 0xA && plan.w % 4 == 0 && plan.h % 4 == 0;
}

// Calls texel(output texel index, source texel index) for every texel of the level.
template <class F>
void ForEachSwizzledTexel(const LevelPlan& plan, F&& texel) {
  const std::vector<uint32_t> xs = DepositTable(plan.w, plan.masks.x);
  const std::vector<uint32_t> ys = DepositTable(plan.h, plan.masks.y);
  const std::vector<uint32_t> zs = DepositTable(plan.d, plan.masks.z);
  const size_t w = plan.w, h = plan.h;
  if (WholeTiles(plan)) {
    // Whole 4 x 4 tiles: sequential reads, four short rows of writes.
    for (size_t z = 0; z < plan.d; ++z)
      for (size_t ty = 0; ty < h; ty += 4)
        for (size_t tx = 0; tx < w; tx += 4) {
          // At a multiple of 4 the low two coordinate bits are 0, so the base has its low four
          // bits clear and TileOrder can simply be added. In an 8 x 8 level the tile at tx 4, ty 0
          // has base 16, and r 1, c 2 reads texel 16 + 6 = 22, which is where x 6, y 1 lies.
          const size_t base = xs[tx] | ys[ty] | zs[z];
          const size_t corner = (z * h + ty) * w + tx;
          for (size_t r = 0; r < 4; ++r)
            for (size_t c = 0; c < 4; ++c) texel(corner + r * w + c, base + TileOrder[r * 4 + c]);
        }
    return;
  }
  // Any other shape goes texel by texel; the y and z bits are constant along a row.
  for (size_t z = 0; z < plan.d; ++z)
    for (size_t y = 0; y < h; ++y) {
      const size_t yz = ys[y] | zs[z], row = (z * h + y) * w;
      for (size_t x = 0; x < w; ++x) texel(row + x, xs[x] | yz);
    }
}

// The host layout of A8R8G8B8 is the guest's: whole tiles move as pairs of
// texels, since a tile's rows are the texel pairs 0 2 / 1 3 / 4 6 / 5 7.
void CopySwizzledTiles(const LevelPlan& plan, const uint8_t* src, uint8_t* out) {
  // Valid only for 4-byte texels and when WholeTiles holds: each step reads 64 bytes and writes
  // four full 16-byte row pieces.
  const std::vector<uint32_t> xs = DepositTable(plan.w, plan.masks.x);
  const std::vector<uint32_t> ys = DepositTable(plan.h, plan.masks.y);
  const std::vector<uint32_t> zs = DepositTable(plan.d, plan.masks.z);
  const size_t w = plan.w, h = plan.h, row = w * 4;
  for (size_t z = 0; z < plan.d; ++z)
    for (size_t ty = 0; ty < h; ty += 4) {
      const size_t yz = ys[ty] | zs[z];
      uint8_t* target = out + (z * h + ty) * row;
      for (size_t tx = 0; tx < w; tx += 4) {
        uint64_t q[8];
        // Pair q[n] holds source texels 2n and 2n + 1, so the top row takes q[0] and q[2]: texels
        // 0, 1, 4, 5, as in the first row of TileOrder.
        std::memcpy(q, src + size_t(xs[tx] | yz) * 4, 64);
        uint8_t* o = target + tx * 4;
        std::memcpy(o, &q[0], 8);
        std::memcpy(o + 8, &q[2], 8);
        std::memcpy(o + row, &q[1], 8);
        std::memcpy(o + row + 8, &q[3], 8);
        std::memcpy(o + 2 * row, &q[4], 8);
        std::memcpy(o + 2 * row + 8, &q[6], 8);
        std::memcpy(o + 3 * row, &q[5], 8);
        std::memcpy(o + 3 * row + 8, &q[7], 8);
      }
    }
}

void CopySwizzled(const TextureDesc& desc, const LevelPlan& plan, const uint8_t* src,
                  const uint32_t* palette, uint8_t* out) {
  // Each source byte indexes the palette, so it needs 256 entries, and they are stored unchanged,
  // so they must already be BGRA words. Without a palette the indices go on to the Grey conversion
  // and show as brightness.
  if (palette && desc.format == CodeP8) {
    ForEachSwizzledTexel(plan, [&](size_t o, size_t i) { Store(out, o, palette[src[i]]); });
    return;
  }
  const size_t bpt = plan.bytesPerTexel;
  if (GroupOf(desc.format) == Group::A8R8G8B8 && bpt == 4 && WholeTiles(plan)) {
    CopySwizzledTiles(plan, src, out);
    return;
  }
  WithGroup(GroupOf(desc.format), [&](auto group) {
    constexpr Group G = decltype(group)::value;
    // Formats of a group share their texel size, so the address is a constant multiple.
    constexpr size_t bytes = GroupBytes(G);
    // The first loop is the same work with a constant step. The second keeps the table's step when
    // it differs from the group's, so that reads stay inside the range Plan counted with that
    // step.
    if (bytes == bpt)
      ForEachSwizzledTexel(plan, [&](size_t o, size_t i) { Store(out, o, Texel<G>(src + i * bytes)); });
    else
      ForEachSwizzledTexel(plan, [&](size_t o, size_t i) { Store(out, o, Texel<G>(src + i * bpt)); });
  });
}

// Callers get no status: empty output with a row pitch of 0 is the sign of failure. It also covers
// empty and oversized levels, not just data out of range.
void Fail(const TextureDesc& desc, uint32_t level, std::vector<uint8_t>& out, uint32_t& rowPitch) {
  out.clear();
  rowPitch = 0;
  GPU_COUNTED_LOG(past_data_log, LogWarning,
                  "texture: level %u of the %s texture at %08X (%u x %u x %u) lies outside its data; skipped",
                  level, FindTextureFormat(desc.format).name, desc.data, desc.width, desc.height, desc.depth);
}

// `src` points at the level itself and must hold `plan.needed` bytes.
void Run(const TextureDesc& desc, const LevelPlan& plan, const uint8_t* src, const uint32_t* palette,
         std::vector<uint8_t>& out, uint32_t& rowPitch) {
  // Every path writes every texel except the depth path beyond its one slice.
  out.resize(size_t(plan.outSize));
  // Resizing a vector that is being reused keeps its old bytes, so the slices CopyDepth does not
  // write would otherwise show an earlier texture.
  if (plan.path == Path::Depth) std::memset(out.data(), 0, out.size());
  rowPitch = plan.rowPitch;
  switch (plan.path) {
    case Path::Compressed: std::memcpy(out.data(), src, out.size()); break;
    case Path::Depth: CopyDepth(desc, plan, src, out.data()); break;
    case Path::Yuv: CopyYuv(desc, plan, src, out.data()); break;
    case Path::Linear: CopyLinear(desc, plan, src, out.data()); break;
    case Path::Swizzled: CopySwizzled(desc, plan, src, palette, out.data()); break;
  }
}

}  // namespace

// Deals index bits to x, y and z in turn, lowest first, and skips an axis once it has enough bits
// for its side. 8 x 2 x 1 gives x 1101, y 0010 and z nothing. Sides that are not powers of two
// round up, so 5 gets three bits like 8.
MortonMasks MortonMasksFor(uint32_t width, uint32_t height, uint32_t depth) {
  auto log2_up = [](uint32_t n) {
    uint32_t l = 0;
    while (l < 32 && (uint64_t{1} << l) < n) ++l;
    return l;
  };
  const uint32_t lw = log2_up(width), lh = log2_up(height), ld = log2_up(depth);
  MortonMasks m;
  uint64_t bit = 1;
  auto take = [&](uint32_t& mask) {
    // `bit` has 64 bits so that it can step past bit 31 and end the dealing, instead of wrapping
    // to 0.
    if (bit > 0x80000000u) return;
    mask |= uint32_t(bit);
    bit <<= 1;
  };
  for (uint32_t i = 0; (i < lw || i < lh || i < ld) && bit <= 0x80000000u; ++i) {
    if (i < lw) take(m.x);
    if (i < lh) take(m.y);
    if (i < ld) take(m.z);
  }
  return m;
}

// Moves the coordinate's bits, lowest first, into the set positions of the mask: Deposit(3, 1101)
// puts its two ones at bits 0 and 2 and gives 5. Coordinate bits beyond those in the mask are
// dropped.
uint32_t Deposit(uint32_t coordinate, uint32_t mask) {
  uint32_t result = 0;
  while (mask && coordinate) {
    // Isolates the lowest set bit of the mask; the line that ends the loop body clears it.
    const uint32_t lowest = mask & (0u - mask);
    if (coordinate & 1) result |= lowest;
    coordinate >>= 1;
    mask &= mask - 1;
  }
  return result;
}

// Converts by colour group alone, so a P8 texel becomes grey from its index, and the source must
// hold as many bytes as the group reads.
void ConvertTexel(uint32_t code, const uint8_t* source, uint8_t* destination) {
  WithGroup(GroupOf(code), [&](auto group) {
    const uint32_t value = Texel<decltype(group)::value>(source);
    std::memcpy(destination, &value, 4);
  });
}

void CopyTextureLevel(const TextureDesc& desc, uint32_t level, uint32_t face, const uint8_t* data,
                      size_t dataSize, const uint32_t* palette, std::vector<uint8_t>& out,
                      uint32_t& rowPitch) {
  LevelPlan plan;
  // The order matters: the plan's fields are read only after Plan has succeeded. The sum is in 64
  // bits, so an offset past 4 GB fails the test rather than wrapping.
  if (!data || !Plan(desc, level, face, plan) || plan.start + plan.needed > dataSize)
    return Fail(desc, level, out, rowPitch);
  Run(desc, plan, data + plan.start, palette, out, rowPitch);
}

void CopyGuestTextureLevel(const TextureDesc& desc, uint32_t level, uint32_t face, const uint32_t* palette,
                           std::vector<uint8_t>& out, uint32_t& rowPitch) {
  LevelPlan plan;
  // The guest's bytes are copied out, each piece checked and copied under a
  // hold (another guest thread may free them at any moment), into a buffer
  // made (its pages touched) before; the conversion reads the copy, with
  // nothing held.
  if (!Plan(desc, level, face, plan) || desc.data + plan.start > 0xFFFFFFFFull) return Fail(desc, level, out, rowPitch);
  const uint32_t address = uint32_t(desc.data + plan.start);
  // Checked before the buffer is allocated, so a bad address costs no allocation. The copy below
  // can still fail, because the memory may be freed in between.
  if (!GuestSpan(address, plan.needed)) return Fail(desc, level, out, rowPitch);
  std::vector<uint8_t> copy(size_t(plan.needed));
  if (!CopyGuestBytes(copy.data(), address, plan.needed)) return Fail(desc, level, out, rowPitch);
  Run(desc, plan, copy.data(), palette, out, rowPitch);
}

void CopyUploadTextureLevel(const TextureDesc& desc, uint32_t level, uint32_t face, const uint32_t* palette,
                            std::vector<uint8_t>& out, uint32_t& rowPitch) {
  CopyGuestTextureLevel(desc, level, face, palette, out, rowPitch);
  if (!FindTextureFormat(desc.format).depth) return;
  for (size_t at = 0; at + 4 <= out.size(); at += 4) {
    float z;
    std::memcpy(&z, &out[at], 4);
    z = 1.0f - std::clamp(z, 0.0f, 1.0f);
    std::memcpy(&out[at], &z, 4);
  }
}

}  // namespace gpu
