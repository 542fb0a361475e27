// Which late copy a lock takes (also while another thread queues copies),
// the regions of unscaled copies, the samples of scaled ones, and clear
// depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/copy_rules.h"

using namespace gpu::vulkan;

TEST(LateCopies, TheNewestFinishedCopyNoOlderThanFourPresents) {
  struct Case {
    const char* name;
    uint64_t timeline[3], queuedAt[3];
    uint64_t done, now;
    int chosen;
  } cases[] = {
      {"never used", {0, 0, 0}, {0, 0, 0}, 10, 0, -1},
      {"not finished yet", {5, 0, 0}, {1, 0, 0}, 4, 1, -1},
      {"finished", {5, 0, 0}, {1, 0, 0}, 5, 1, 0},
      {"the newest of two", {5, 7, 0}, {1, 2, 0}, 9, 2, 1},
      {"the newest finished one", {5, 7, 9}, {1, 2, 3}, 8, 3, 1},
      {"equal values: the lower index", {7, 7, 0}, {2, 2, 0}, 9, 2, 0},
      {"four presents old", {5, 0, 0}, {1, 0, 0}, 9, 5, 0},
      {"five presents old, even when the only one", {5, 0, 0}, {1, 0, 0}, 9, 6, -1},
  };
  for (const Case& c : cases) {
    LateCopySlots slots;
    for (int i = 0; i < 3; ++i) {
      slots.timeline[i] = c.timeline[i];
      slots.queuedAt[i] = c.queuedAt[i];
    }
    EXPECT_EQ(slots.Choose(c.done, c.now), c.chosen) << c.name;
  }
}

TEST(LateCopies, ThreeLocksFillTheBuffersAndAFourthWaitsForTheFirst) {
  LateCopySlots slots;
  uint64_t done = 0;
  for (uint64_t value : {1, 1, 1}) {
    ASSERT_TRUE(slots.NextIsFree(done));
    slots.Queue(value, 0);
  }
  EXPECT_EQ(slots.next, 0u);
  EXPECT_FALSE(slots.NextIsFree(done));  // buffer 0's copy is still running
  done = 1;
  EXPECT_TRUE(slots.NextIsFree(done));
}

// The render thread queues copies while a title thread takes the newest
// finished one, both under one mutex as the renderer does: a copy is never
// taken before its submission finished, and what is taken only grows newer.
TEST(LateCopies, ATitleThreadTakesOnlyFinishedCopiesInOrder) {
  LateCopySlots slots;
  std::mutex mutex;
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<uint64_t> taken;
  std::thread title([&] {
    while (!stop.load()) {
      std::lock_guard<std::mutex> lock(mutex);
      const uint64_t reached = done.load();
      const int i = slots.Choose(reached, 0);
      if (i < 0 || slots.timeline[i] <= slots.taken) continue;
      EXPECT_LE(slots.timeline[i], reached);
      slots.taken = slots.timeline[i];
      taken.push_back(slots.taken);
    }
  });
  for (uint64_t value = 1; value <= 2000; ++value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (slots.NextIsFree(done.load())) slots.Queue(value, 0);
    }
    if (value % 3 == 0) done.store(value - 1);  // the GPU lags a little behind
  }
  done.store(2000);
  // Once the GPU is done, the title thread takes the newest copy queued.
  for (bool caught = false; !caught; std::this_thread::yield()) {
    std::lock_guard<std::mutex> lock(mutex);
    caught = slots.taken == std::max({slots.timeline[0], slots.timeline[1], slots.timeline[2]});
  }
  stop.store(true);
  title.join();
  for (size_t i = 1; i < taken.size(); ++i) EXPECT_LT(taken[i - 1], taken[i]);
}

TEST(Clears, DepthIsStoredReversedAndClamped) {
  EXPECT_EQ(ClearDepth(1.5f), 0.0f);
  EXPECT_EQ(ClearDepth(-1.0f), 1.0f);
  EXPECT_EQ(ClearDepth(0.25f), 0.75f);
  EXPECT_EQ(ClearDepth(std::nanf("")), 1.0f);
}

TEST(ImageCopies, RegionsAreClippedToBothImages) {
  const CopySide source{640, 480}, destination{320, 240};
  struct Case {
    const char* name;
    ScaledCopyRect rect;
    bool kept;
    CopyRegion region;
  } cases[] = {
      {"inside both", {10, 20, 110, 70, 5, 6}, true, {10, 20, 5, 6, 100, 50}},
      {"cut by the destination", {0, 0, 640, 480, 0, 0}, true, {0, 0, 0, 0, 320, 240}},
      {"cut by the source", {600, 450, 700, 500, 0, 0}, true, {600, 450, 0, 0, 40, 30}},
      {"negative corner", {-10, -5, 20, 15, 0, 0}, true, {0, 0, 10, 5, 20, 15}},
      {"empty", {50, 50, 50, 60, 0, 0}, false, {}},
      {"point outside the destination", {0, 0, 10, 10, 320, 0}, false, {}},
      {"negative point", {0, 0, 10, 10, -1, 0}, false, {}},
      {"wholly outside the source", {700, 0, 800, 10, 0, 0}, false, {}},
  };
  for (const Case& c : cases) {
    CopyRegion region;
    ASSERT_EQ(ClipCopyRegion(c.rect, source, destination, region), c.kept) << c.name;
    if (!c.kept) continue;
    EXPECT_EQ(region.sourceX, c.region.sourceX) << c.name;
    EXPECT_EQ(region.sourceY, c.region.sourceY) << c.name;
    EXPECT_EQ(region.destinationX, c.region.destinationX) << c.name;
    EXPECT_EQ(region.destinationY, c.region.destinationY) << c.name;
    EXPECT_EQ(region.width, c.region.width) << c.name;
    EXPECT_EQ(region.height, c.region.height) << c.name;
  }
}
