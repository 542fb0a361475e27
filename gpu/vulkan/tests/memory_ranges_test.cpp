// The sub-allocator's arithmetic: memory type choice, first fit with
// alignment, merging of returned ranges, and the per-frame upload rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gpu/vulkan/memory_ranges.h"

using namespace gpu::vulkan;

namespace {

// No two free ranges may overlap or touch.
void ExpectDisjoint(const FreeRanges& ranges) {
  uint64_t end = 0;
  bool first = true;
  for (const auto& [offset, length] : ranges) {
    EXPECT_GT(length, 0u);
    if (!first) {
      EXPECT_GT(offset, end) << "ranges touch or overlap at " << offset;
    }
    end = offset + length;
    first = false;
  }
}

}  // namespace

TEST(MemoryRanges, ChoosesTheLowestTypeWithEveryRequiredFlag) {
  const uint32_t flags[4] = {1, 6, 0xE, 7};  // device-local, host coherent, host cached, all three
  struct Case {
    uint32_t bits, required;
    int expected;
  } cases[] = {
      {0xF, 1, 0}, {0xF, 6, 1}, {0xF, 0xE, 2}, {0xE, 1, 3}, {0x1, 6, -1}, {0xF, 0x10, -1}, {0x0, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseMemoryType(flags, 4, c.bits, c.required), c.expected) << c.bits << " " << c.required;
  }
}

TEST(MemoryRanges, FirstFitKeepsTheHeadAndTailAroundAnAlignedRange) {
  FreeRanges ranges = {{0, kSharedBlockSize}};
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(TakeFreeRange(ranges, 100, 1, a));
  EXPECT_EQ(a, 0u);
  ASSERT_TRUE(TakeFreeRange(ranges, 256, 256, b));
  EXPECT_EQ(b, 256u);  // the gap [100, 256) stays free
  EXPECT_EQ(ranges.count(100), 1u);
  EXPECT_EQ(ranges[100], 156u);
  ASSERT_TRUE(TakeFreeRange(ranges, 50, 4, c));
  EXPECT_EQ(c, 100u);  // first fit goes back into the gap
  ExpectDisjoint(ranges);
}

TEST(MemoryRanges, ARequestLargerThanEveryRangeIsRefused) {
  FreeRanges ranges = {{16, 64}, {300, 64}};
  uint64_t offset = 7;
  EXPECT_FALSE(TakeFreeRange(ranges, 65, 1, offset));
  EXPECT_EQ(offset, 7u);
  // Alignment can push a request past the end of a range that is big enough.
  EXPECT_FALSE(TakeFreeRange(ranges, 64, 256, offset));
  EXPECT_TRUE(TakeFreeRange(ranges, 32, 32, offset));
  EXPECT_EQ(offset, 32u);
  EXPECT_EQ(ranges[16], 16u);  // the head before the aligned start stays free
  EXPECT_EQ(ranges[64], 16u);
}

TEST(MemoryRanges, ThreeAdjacentRangesFreedInAnyOrderMergeIntoOne) {
  std::vector<int> order = {0, 1, 2};
  do {
    FreeRanges ranges = {{0, kSharedBlockSize}};
    uint64_t offsets[3];
    for (uint64_t& o : offsets) ASSERT_TRUE(TakeFreeRange(ranges, 4096, 4096, o));
    for (int i : order) {
      ReturnFreeRange(ranges, offsets[i], 4096);
      ExpectDisjoint(ranges);
    }
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges.begin()->first, 0u);
    EXPECT_EQ(ranges.begin()->second, kSharedBlockSize);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(MemoryRanges, SizesOfSharedAndDedicatedRequests) {
  EXPECT_EQ(kSharedRequestLimit, 0x2000000u);  // 32 MiB still shares a block
  EXPECT_EQ(kSharedBlockSize, 0x4000000u);
  FreeRanges ranges = {{0, kSharedBlockSize}};
  uint64_t a = 0, b = 0, c = 0;
  EXPECT_TRUE(TakeFreeRange(ranges, kSharedRequestLimit, 256, a));
  EXPECT_TRUE(TakeFreeRange(ranges, kSharedRequestLimit, 256, b));
  EXPECT_FALSE(TakeFreeRange(ranges, 1, 1, c));  // two halves fill the block exactly
  EXPECT_TRUE(ranges.empty());
}

TEST(MemoryRanges, UploadRuleAlignsFitsAndNeverPassesTheBuffer) {
  uint64_t used = 0, offset = 0;
  ASSERT_TRUE(FitUpload(used, kUploadBufferSize, 2112, 256, offset));
  EXPECT_EQ(offset, 0u);
  ASSERT_TRUE(FitUpload(used, kUploadBufferSize, 3072, 256, offset));
  EXPECT_EQ(offset, 2304u);
  EXPECT_EQ(used, 2304u + 3072u);
  // 70 MiB in 10 MiB pieces: what does not fit is refused and leaves used alone.
  used = 0;
  int refused = 0;
  for (int i = 0; i < 7; ++i) {
    if (!FitUpload(used, kUploadBufferSize, 10u << 20, 16, offset)) ++refused;
    EXPECT_LE(used, kUploadBufferSize);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(used, 60u << 20);
  EXPECT_FALSE(FitUpload(used, kUploadBufferSize, ~0ull, 16, offset));  // no wrap-around
}
