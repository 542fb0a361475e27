// The golden pictures' PNG codec: our stored-block files read back exactly,
// zlib-compressed files (dynamic Huffman) and every row filter decode, and
// damaged files are refused.
#include "tests/scene/png_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace scenetest;

namespace {

// A file that cannot be opened gives an empty vector, which then shows up as a "not a PNG file"
// error from DecodePng.
std::vector<uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(SCENE_FIXTURES) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(PngCodec, OurFilesReadBackExactly) {
  // The largest size needs 96120 bytes with its filter bytes, more than one stored block holds, so
  // the split into blocks is tested too.
  for (const auto& [width, height] : {std::pair{1u, 1u}, std::pair{3u, 2u}, std::pair{200u, 120u}}) {
    Rgba picture{width, height, {}};
    // The i / 7 term breaks up the plain multiple of 37, so that rows or pixels put in the wrong
    // place are likely to show.
    for (uint32_t i = 0; i < width * height * 4; ++i) picture.bytes.push_back(uint8_t(i * 37 + i / 7));
    Rgba back;
    std::string error;
    ASSERT_TRUE(DecodePng(EncodePng(picture), back, error)) << error;
    EXPECT_EQ(back.width, width);
    EXPECT_EQ(back.height, height);
    EXPECT_EQ(back.bytes, picture.bytes) << width << "x" << height;
  }
}

TEST(PngCodec, CompressedFilesAndEveryRowFilterDecode) {
  Rgba pattern;
  std::string error;
  ASSERT_TRUE(DecodePng(Fixture("pattern.png"), pattern, error)) << error;
  ASSERT_EQ(pattern.width, 64u);
  ASSERT_EQ(pattern.height, 16u);
  // The casts wrap each formula to 8 bits, as in the fixture: at x = 63, y = 15 the green value is
  // 945, stored as 177. Alpha is not compared.
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t* p = &pattern.bytes[(y * 64 + x) * 4];
      ASSERT_EQ(p[0], uint8_t(x * 7 + y * 3)) << x << "," << y;
      ASSERT_EQ(p[1], uint8_t(x * y)) << x << "," << y;
      ASSERT_EQ(p[2], uint8_t((x ^ y) * 5)) << x << "," << y;
    }
  }
  // Rows 0 to 4 use filters 0 (none) to 4 (Paeth).
  const uint8_t expected[80] = {
      0xA5, 0x4D, 0xCA, 0x18, 0x25, 0x30, 0xBB, 0x1D, 0x6D, 0x13, 0x2C, 0xDE, 0xD6, 0x23, 0x7B, 0x2E,
      0xD9, 0x1E, 0x3F, 0x72, 0xF8, 0xE9, 0x58, 0xE3, 0x0F, 0x2D, 0xEC, 0xB9, 0x58, 0x69, 0x89, 0x15,
      0x0D, 0x7E, 0xFD, 0xA3, 0x18, 0x07, 0xC1, 0xE1, 0xE9, 0xCD, 0xDA, 0xA1, 0x11, 0x02, 0x08, 0x71,
      0x82, 0x68, 0x17, 0x4E, 0xFC, 0x1C, 0xFF, 0xBC, 0x2E, 0x4A, 0x40, 0x5D, 0x6C, 0x20, 0xFB, 0x7B,
      0xA9, 0x08, 0xC5, 0x01, 0xFA, 0xF1, 0x22, 0x7D, 0xB8, 0xE3, 0x43, 0x7C, 0x56, 0xC7, 0x8C, 0x41};
  // The 80 expected bytes are five rows of four RGBA pixels, one row for each filter.
  Rgba filters;
  ASSERT_TRUE(DecodePng(Fixture("filters.png"), filters, error)) << error;
  EXPECT_EQ(filters.bytes, std::vector<uint8_t>(expected, expected + 80));
}

// The first two cases fail at the signature. The cut at 40 bytes keeps the signature and the whole
// 25-byte header chunk, 33 bytes together, but leaves too little for another chunk, so decoding
// gets as far as the missing image data.
TEST(PngCodec, DamagedFilesAreRefused) {
  const std::vector<uint8_t> good = EncodePng({2, 2, std::vector<uint8_t>(16, 0x80)});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"empty", {}},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
  };
  for (const Case& c : cases) {
    Rgba out;
    std::string error;
    EXPECT_FALSE(DecodePng(c.file, out, error)) << c.name;
    // Each refusal must also give a reason, since the scene tests print it.
    EXPECT_FALSE(error.empty()) << c.name;
  }
}
