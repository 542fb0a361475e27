// Texture levels in the upload buffer: block and texel counts, the copy's row
// length, and rows the source lacks.
#include <gtest/gtest.h>

#include "gpu/vulkan/level_layout.h"

using namespace gpu::vulkan;

TEST(LevelLayout, CountsBlocksForCompressedFormatsAndTexelsOtherwise) {
  struct Case {
    uint32_t format, width, height, depth, level;
    uint32_t columns, rows, rowBytes, rowLength, imageHeight;
    uint64_t total;
  } cases[] = {
      {71, 10, 6, 1, 0, 3, 2, 24, 12, 8, 48},        // BC1: 8-byte blocks
      {77, 10, 6, 1, 0, 3, 2, 48, 12, 8, 96},        // BC3: 16-byte blocks
      {98, 1, 1, 1, 0, 1, 1, 16, 4, 4, 16},          // BC7 below one block
      {87, 64, 32, 1, 3, 8, 4, 32, 8, 4, 128},       // level 3 of a 64 x 32 BGRA
      {87, 16, 16, 8, 1, 8, 8, 32, 8, 8, 32 * 8 * 4},  // a volume level keeps its slices
      {87, 4, 4, 1, 40, 1, 1, 4, 1, 1, 4},           // far past the last level: 1 x 1
  };
  for (const Case& c : cases) {
    const LevelLayout l = LayoutLevel(c.format, c.width, c.height, c.depth, c.level);
    EXPECT_EQ(l.columns, c.columns) << c.format << " " << c.width;
    EXPECT_EQ(l.rows, c.rows) << c.format << " " << c.width;
    EXPECT_EQ(l.rowBytes, c.rowBytes) << c.format << " " << c.width;
    EXPECT_EQ(l.bufferRowLength, c.rowLength) << c.format << " " << c.width;
    EXPECT_EQ(l.bufferImageHeight, c.imageHeight) << c.format << " " << c.width;
    EXPECT_EQ(l.totalBytes, c.total) << c.format << " " << c.width;
  }
}

TEST(LevelLayout, MissingSourceRowsComeOutZero) {
  const LevelLayout l = LayoutLevel(87, 2, 4, 1, 0);  // 4 rows of 8 bytes
  std::vector<uint8_t> source(2 * 10, 0xAB);          // two rows at a pitch of 10
  std::vector<uint8_t> out(l.totalBytes, 0xCC);
  FillLevelRows(l, source, 10, out.data());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 16 ? 0xAB : 0) << i;
  // No pitch: no source rows at all.
  FillLevelRows(l, source, 0, out.data());
  for (uint8_t b : out) EXPECT_EQ(b, 0);
}
