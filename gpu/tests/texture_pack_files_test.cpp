/*
 * Checks the file side of the texture dump and its replacement packs: the names and DDS headers
 * that are written, the hash taken from a pack file's name, the reading of DDS files and the
 * filling in of missing mip levels. MakeDds builds files in memory with the same DdsHeader and
 * DdsRowPitch that the header test checks, and ReadDds must return those bytes unchanged. The
 * damaged and odd files are such files with one header word patched through SetU32 or with their
 * end cut off. ReadDds and FinishPackImage are also given input they must refuse, without leaving
 * levels behind in the case of ReadDds.
 */
#include "gpu/texture_pack_files.h"

#include <gtest/gtest.h>

#include <cstring>

namespace gpu::texturedumper {
namespace {

// Copies the word out because a byte vector promises no alignment. The value has the host's byte
// order, so the expected numbers hold on a little-endian host. The caller keeps offset + 4 within
// the vector.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Overwrites in place and never grows the vector, so the four bytes must already exist.
void SetU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }

// A DDS file as a dump writes it, with `dataLevels` complete levels after a
// header that announces `levelCount`.
std::vector<uint8_t> MakeDds(uint32_t format, uint32_t width, uint32_t height, uint32_t levelCount,
                             uint32_t dataLevels) {
  const LevelGeometry top = DdsRowPitch(format, width, height);
  std::vector<uint8_t> file = DdsHeader(format, width, height, top.rowPitch, top.rowPitch * top.rows, levelCount);
  for (uint32_t i = 0; i < dataLevels; ++i) {
    const LevelGeometry g = DdsRowPitch(format, std::max(1u, width >> i), std::max(1u, height >> i));
    // The fill starts 16 higher on each level and wraps at 256 (level 2 starts at 32), so
    // neighbouring levels differ and one read from its neighbour's place shows up in a comparison.
    for (uint32_t b = 0; b < g.rowPitch * g.rows; ++b) file.push_back(uint8_t(i * 16 + b));
  }
  return file;
}

TEST(TexturePackFiles, DumpNamesAndHeaders) {
  EXPECT_EQ(DumpFileName(256, 256, 1, "DXT1", true), "256x256_0000000000000001_DXT1.dds");
  EXPECT_EQ(DumpFileName(640, 48, 0xfedcba9876543210ull, "A8R8G8B8", false), "640x48_fedcba9876543210_A8R8G8B8.png");
  // Untruncated, this name would have 4 + 16 + 1 + 200 + 4 = 225 characters; an overlong format
  // name has to be limited to 95.
  EXPECT_EQ(DumpFileName(1, 1, 2, std::string(200, 'F').c_str(), true).size(), 95u);

  // BC1 stores 4 x 4 blocks of 8 bytes: 64 blocks make a row of 512 bytes, and 64 such rows make
  // 32768.
  const std::vector<uint8_t> dxt1 = DdsHeader(FormatBC1, 256, 256, 512, 32768, 1);
  ASSERT_EQ(dxt1.size(), 128u);
  EXPECT_EQ(std::memcmp(dxt1.data(), "DDS ", 4), 0);
  EXPECT_EQ(U32At(dxt1, 4), 124u);
  // 0x7 for caps, height and width, 0x1000 for the pixel format, 0x20000 for the level count and
  // 0x80000 for a linear size.
  EXPECT_EQ(U32At(dxt1, 8), 0xA1007u);
  EXPECT_EQ(U32At(dxt1, 12), 256u);
  EXPECT_EQ(U32At(dxt1, 16), 256u);
  EXPECT_EQ(U32At(dxt1, 20), 32768u);
  EXPECT_EQ(U32At(dxt1, 28), 1u);
  EXPECT_EQ(U32At(dxt1, 76), 32u);
  EXPECT_EQ(U32At(dxt1, 80), 4u);
  EXPECT_EQ(std::memcmp(dxt1.data() + 84, "DXT1", 4), 0);
  EXPECT_EQ(U32At(dxt1, 108), 0x1000u);
  EXPECT_EQ(std::memcmp(DdsHeader(FormatBC2, 4, 4, 16, 16, 1).data() + 84, "DXT3", 4), 0);
  EXPECT_EQ(std::memcmp(DdsHeader(FormatBC3, 4, 4, 16, 16, 1).data() + 84, "DXT5", 4), 0);

  const std::vector<uint8_t> argb = DdsHeader(FormatB8G8R8A8, 64, 32, 256, 8192, 7);
  // Uncompressed data sets 0x8 (pitch) where BC1 has 0x80000, so the word at offset 20 is one row,
  // 64 * 4 = 256, and not the size of the level.
  EXPECT_EQ(U32At(argb, 8), 0x2100Fu);
  // Height comes before width in a DDS header; only unequal sides like these would reveal a swap.
  EXPECT_EQ(U32At(argb, 12), 32u);
  EXPECT_EQ(U32At(argb, 16), 64u);
  EXPECT_EQ(U32At(argb, 20), 256u);
  EXPECT_EQ(U32At(argb, 28), 7u);
  EXPECT_EQ(U32At(argb, 80), 0x41u);
  EXPECT_EQ(U32At(argb, 84), 0u);
  EXPECT_EQ(U32At(argb, 88), 32u);
  EXPECT_EQ(U32At(argb, 92), 0x00FF0000u);
  EXPECT_EQ(U32At(argb, 96), 0x0000FF00u);
  EXPECT_EQ(U32At(argb, 100), 0x000000FFu);
  EXPECT_EQ(U32At(argb, 104), 0xFF000000u);
  // More than one level adds 0x400000 (mipmap) and 0x8 (complex) to the 0x1000 that a single level
  // has.
  EXPECT_EQ(U32At(argb, 108), 0x401008u);
}

TEST(TexturePackFiles, PackFileNames) {
  struct Case {
    const char* name;
    bool ok;
    uint64_t hash;
  };
  // A hash is a whole part between underscores, of exactly 16 hex digits in either case and not
  // zero. A hyphen does not separate parts, and the extension must be dds or png in either case.
  const Case cases[] = {
      {"256x256_0000000000000001_DXT1.dds", true, 1},
      {"0123456789abcdef.PNG", true, 0x0123456789abcdefull},
      {"Door_ABCDEF0123456789_v2.DdS", true, 0xabcdef0123456789ull},
      {"0000000000000000_00000000000000a0.png", true, 0xa0},   // a zero part adds nothing
      {"1111111111111111_2222222222222222.dds", true, 0x1111111111111111ull},  // the first part wins
      {"0123456789abcdef.bmp", false, 0},
      {"0123456789abcdef", false, 0},
      {"0123456789abcde.dds", false, 0},     // 15 digits
      {"0123456789abcdef0.dds", false, 0},   // 17 digits
      {"0123456789abcdeg.dds", false, 0},
      {"0123456789abcdef-x.png", false, 0},
      {"0000000000000000.dds", false, 0},
      {".dds", false, 0},
      {"", false, 0},
      {"____.png", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t hash = 0;
    EXPECT_EQ(PackFileHash(c.name, hash), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(hash, c.hash) << c.name;
  }
}

TEST(TexturePackFiles, LoadsWhatTheDumpWrites) {
  struct Case {
    uint32_t format, width, height, levels;
  };
  const Case cases[] = {{FormatBC1, 256, 256, 9}, {FormatBC2, 64, 16, 7}, {FormatBC3, 8, 8, 1},
                        {FormatB8G8R8A8, 300, 200, 9}, {FormatR8G8B8A8, 1, 1, 1}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = MakeDds(c.format, c.width, c.height, c.levels, c.levels);
    Image image;
    ASSERT_TRUE(ReadDds(file.data(), file.size(), image)) << c.format;
    // R8G8B8A8 comes back as B8G8R8A8, since the reader goes by the header's masks; the bytes
    // themselves are not swapped, as the comparison below shows.
    EXPECT_EQ(image.format, c.format == FormatR8G8B8A8 ? FormatB8G8R8A8 : c.format);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    ASSERT_EQ(image.levels.size(), c.levels);
    size_t offset = 128;
    for (uint32_t i = 0; i < c.levels; ++i) {
      const LevelGeometry g = DdsRowPitch(c.format, std::max(1u, c.width >> i), std::max(1u, c.height >> i));
      EXPECT_EQ(image.levels[i].rowPitch, g.rowPitch);
      // Has to stop the test on a mismatch, because the comparison below reads this many bytes.
      ASSERT_EQ(image.levels[i].bytes.size(), size_t(g.rowPitch) * g.rows);
      EXPECT_EQ(std::memcmp(image.levels[i].bytes.data(), file.data() + offset, image.levels[i].bytes.size()), 0);
      offset += image.levels[i].bytes.size();
    }
  }
  // The red mask decides between the two 32-bit orders.
  std::vector<uint8_t> rgba = MakeDds(FormatB8G8R8A8, 4, 4, 1, 1);
  SetU32(rgba, 92, 0x000000FF);
  Image image;
  ASSERT_TRUE(ReadDds(rgba.data(), rgba.size(), image));
  EXPECT_EQ(image.format, FormatR8G8B8A8);
}

TEST(TexturePackFiles, ShortMipChainsAndOpaqueTexels) {
  // Six levels announced, two held: two load.
  const std::vector<uint8_t> dxt5 = MakeDds(FormatBC3, 32, 32, 6, 2);
  Image image;
  ASSERT_TRUE(ReadDds(dxt5.data(), dxt5.size(), image));
  EXPECT_EQ(image.levels.size(), 2u);
  // A third level cut short is dropped too.
  std::vector<uint8_t> cut = MakeDds(FormatBC3, 32, 32, 6, 3);
  // Level 2 is 8 x 8, four blocks of 16 bytes, so 63 of its 64 bytes remain.
  cut.pop_back();
  ASSERT_TRUE(ReadDds(cut.data(), cut.size(), image));
  EXPECT_EQ(image.levels.size(), 2u);

  // 32-bit texels without the alpha-pixels flag are opaque, on every level.
  std::vector<uint8_t> opaque = MakeDds(FormatB8G8R8A8, 4, 4, 3, 3);
  SetU32(opaque, 80, 0x40);
  ASSERT_TRUE(ReadDds(opaque.data(), opaque.size(), image));
  ASSERT_EQ(image.levels.size(), 3u);
  size_t offset = 128;
  for (const ImageLevel& level : image.levels) {
    for (size_t b = 0; b < level.bytes.size(); ++b) EXPECT_EQ(level.bytes[b], b % 4 == 3 ? 255 : opaque[offset + b]);
    offset += level.bytes.size();
  }
}

TEST(TexturePackFiles, RefusesDamagedFiles) {
  const std::vector<uint8_t> good = MakeDds(FormatBC1, 32, 32, 6, 6);
  struct Case {
    const char* what;
    size_t size;        // bytes of the file kept
    size_t offset;      // u32 patched, when `patch`
    uint32_t value;
    bool patch;
  };
  const uint32_t dx10 = 0x30315844;  // "DX10"
  // SIZE_MAX keeps the whole file. The good file already has all six levels from 32 down to 1,
  // which makes 7 the first count too many.
  const Case cases[] = {
      {"empty", 0, 0, 0, false},
      {"header cut short", 127, 0, 0, false},
      {"header only", 128, 0, 0, false},
      {"another magic", SIZE_MAX, 0, 0x20534444 + 1, true},
      {"unknown four-character code", SIZE_MAX, 84, 0x31545844 + 0x100, true},
      {"DX10 without its header", 140, 84, dx10, true},
      {"width 0", SIZE_MAX, 16, 0, true},
      {"height 0", SIZE_MAX, 12, 0, true},
      {"width above 16384", SIZE_MAX, 16, 16385, true},
      {"height wraps", SIZE_MAX, 12, 0xFFFFFFFF, true},
      {"no level", SIZE_MAX, 28, 0, true},
      {"chain longer than the sides allow", SIZE_MAX, 28, 7, true},
      {"huge level count", SIZE_MAX, 28, 0xFFFFFFFF, true},
      {"RGB without the RGB flag", SIZE_MAX, 80, 0, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = good;
    // Patch before cutting: the offset then always lies inside the full file, even where the kept
    // size is short.
    if (c.patch) SetU32(file, c.offset, c.value);
    if (c.size != SIZE_MAX) file.resize(c.size);
    Image image;
    EXPECT_FALSE(ReadDds(file.data(), file.size(), image)) << c.what;
    EXPECT_TRUE(image.levels.empty()) << c.what;
  }

  // A DX10 file whose format the renderers cannot take, and one they can.
  std::vector<uint8_t> dx = MakeDds(FormatBC1, 32, 32, 1, 0);
  SetU32(dx, 84, dx10);
  // 148 is the 128-byte header plus the 20-byte DX10 extension; behind it lie 8 x 8 blocks of 16
  // bytes, one 32 x 32 level of BC7.
  dx.resize(148 + 8 * 8 * 16, 0);
  Image image;
  for (uint32_t format : {2u, 0u, 99u, 86u}) {
    SetU32(dx, 128, format);
    EXPECT_FALSE(ReadDds(dx.data(), dx.size(), image)) << format;
  }
  SetU32(dx, 128, FormatBC7);
  ASSERT_TRUE(ReadDds(dx.data(), dx.size(), image));
  EXPECT_EQ(image.format, FormatBC7);
  EXPECT_EQ(image.levels.size(), 1u);

  // 32-bit files: another bit count or red mask.
  std::vector<uint8_t> rgb = MakeDds(FormatB8G8R8A8, 4, 4, 1, 1);
  SetU32(rgb, 88, 24);
  EXPECT_FALSE(ReadDds(rgb.data(), rgb.size(), image));
  // Built afresh so that the bit count patched above cannot cause this refusal.
  rgb = MakeDds(FormatB8G8R8A8, 4, 4, 1, 1);
  SetU32(rgb, 92, 0x0000FF00);
  EXPECT_FALSE(ReadDds(rgb.data(), rgb.size(), image));

  // The largest sides with nothing behind the header.
  std::vector<uint8_t> big = MakeDds(FormatB8G8R8A8, 16384, 16384, 15, 0);
  EXPECT_FALSE(ReadDds(big.data(), big.size(), image));
}

TEST(TexturePackFiles, FinishingImages) {
  // A single 300 x 200 level gets its whole chain.
  Image image{FormatB8G8R8A8, 300, 200, {}};
  image.levels.push_back({std::vector<uint8_t>(300 * 200 * 4, 7), 1200});
  ASSERT_TRUE(FinishPackImage(image));
  // Each side halves rounding down and stops at 1.
  const uint32_t sides[][2] = {{300, 200}, {150, 100}, {75, 50}, {37, 25}, {18, 12},
                               {9, 6},     {4, 3},     {2, 1},   {1, 1}};
  ASSERT_EQ(image.levels.size(), std::size(sides));
  for (size_t i = 0; i < image.levels.size(); ++i) {
    EXPECT_EQ(image.levels[i].rowPitch, sides[i][0] * 4) << i;
    EXPECT_EQ(image.levels[i].bytes.size(), size_t(sides[i][0]) * sides[i][1] * 4) << i;
  }
  EXPECT_EQ(image.levels.back().bytes[0], 7);

  // Rounded means of 2 x 2 texels; a side of 1 repeats its only row.
  Image small{FormatR8G8B8A8, 4, 2, {}};
  small.levels.push_back({{0, 0, 0, 255, 10, 0, 0, 255, 200, 0, 0, 255, 100, 0, 0, 255,  //
                           1, 0, 0, 255, 11, 0, 0, 255, 201, 0, 0, 255, 103, 0, 0, 255},
                          16});
  ASSERT_TRUE(FinishPackImage(small));
  ASSERT_EQ(small.levels.size(), 3u);
  EXPECT_EQ(small.levels[1].rowPitch, 8u);
  // Red of the first texel: (0 + 10 + 1 + 11 + 2) / 4 = 6; of the second: (200 + 100 + 201 + 103 +
  // 2) / 4 = 151.
  EXPECT_EQ(small.levels[1].bytes, (std::vector<uint8_t>{6, 0, 0, 255, 151, 0, 0, 255}));
  // Made from level 1, not from level 0: 6 and 151 average 78.5 and round to 79, whereas the eight
  // original texels average 78.25.
  EXPECT_EQ(small.levels[2].bytes, (std::vector<uint8_t>{79, 0, 0, 255}));

  // Block formats need sides that are multiples of 4; several levels stay as they are.
  const std::vector<uint8_t> odd = MakeDds(FormatBC3, 32, 32, 1, 1);
  Image dxt;
  ASSERT_TRUE(ReadDds(odd.data(), odd.size(), dxt));
  dxt.width = 30;
  EXPECT_FALSE(FinishPackImage(dxt));
  dxt.width = 32;
  EXPECT_TRUE(FinishPackImage(dxt));
  // A single block-compressed level is accepted without a chain being made for it.
  EXPECT_EQ(dxt.levels.size(), 1u);

  // A level 0 shorter than its sides claim is refused rather than read past.
  Image shortTop{FormatB8G8R8A8, 4, 4, {}};
  // 4 x 4 texels of 4 bytes need 64 bytes.
  shortTop.levels.push_back({std::vector<uint8_t>(60), 16});
  EXPECT_FALSE(FinishPackImage(shortTop));
  Image empty{FormatB8G8R8A8, 4, 4, {}};
  EXPECT_FALSE(FinishPackImage(empty));
}

}  // namespace
}  // namespace gpu::texturedumper
