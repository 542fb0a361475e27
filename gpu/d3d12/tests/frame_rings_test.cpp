// The per-frame allocators' arithmetic and the worker pool's size.
#include <gtest/gtest.h>

#include "gpu/d3d12/frame_rings.h"

using namespace gpu::d3d12;

TEST(FrameRings, DescriptorSharesOfTheFrameSlots) {
  EXPECT_EQ(ViewHeapSize, 98304u);
  // Slot 1 with 32,760 handed out: 8 more fit and start at 65,528; one more does not.
  EXPECT_TRUE(DescriptorsFit(32760, 8));
  EXPECT_EQ(DescriptorIndex(1, 32760), 65528u);
  EXPECT_FALSE(DescriptorsFit(32768, 1));
  EXPECT_EQ(DescriptorIndex(1, 0), 32768u);
  // More than a share never fits, even in an empty slot; nothing wraps around.
  EXPECT_TRUE(DescriptorsFit(0, DescriptorsPerSlot));
  EXPECT_FALSE(DescriptorsFit(0, DescriptorsPerSlot + 1));
  EXPECT_FALSE(DescriptorsFit(10, 0xFFFFFFFFu));
}

TEST(FrameRings, SamplerTablesEndBeforeTheHeapDoes) {
  EXPECT_TRUE(SamplerTableFits(2044));  // 2,044 .. 2,047
  EXPECT_FALSE(SamplerTableFits(2045));
  EXPECT_FALSE(SamplerTableFits(2048));
}

TEST(FrameRings, UploadPlacementTable) {
  struct Case {
    uint64_t used, size, alignment, capacity;
    bool fits;
    uint64_t offset;
  } cases[] = {
      {100, 256, 256, UploadBytesPerSlot, true, 256},
      {0, 16, 0, UploadBytesPerSlot, true, 0},
      {3, 16, 1, UploadBytesPerSlot, true, 3},
      {UploadBytesPerSlot - 256, 256, 256, UploadBytesPerSlot, true, UploadBytesPerSlot - 256},
      {UploadBytesPerSlot - 255, 256, 256, UploadBytesPerSlot, false, 0},
      {0, 70000000, 256, UploadBytesPerSlot, false, 0},
      {5, ~0ull, 16, UploadBytesPerSlot, false, 0},
      {~0ull - 3, 1, 256, ~0ull, false, 0},  // the alignment would wrap
  };
  for (const Case& c : cases) {
    uint64_t offset = 0;
    EXPECT_EQ(PlaceUpload(c.used, c.size, c.alignment, c.capacity, offset), c.fits) << c.used << " " << c.size;
    if (c.fits) EXPECT_EQ(offset, c.offset);
  }
  EXPECT_EQ(DedicatedUploadSize(70000000), 70057984u);
  EXPECT_EQ(DedicatedUploadSize(65536), 65536u);
  EXPECT_EQ(DedicatedUploadSize(0), 65536u);
}

TEST(FrameRings, WorkerCountTable) {
  const uint32_t cases[][2] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {9, 4}, {10, 4}, {16, 4}, {128, 4}};
  for (const auto& c : cases) EXPECT_EQ(WorkerCount(c[0]), c[1]) << c[0];
}
