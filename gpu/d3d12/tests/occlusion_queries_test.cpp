// Query indices, the factors that turn host samples into guest pixels, and
// the order and counts of visibility reports.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "gpu/d3d12/occlusion_queries.h"

using namespace gpu::d3d12;

namespace {

struct Reports {
  std::map<uint32_t, uint64_t> samples;  // query index -> samples
  std::vector<std::pair<uint32_t, uint32_t>> written;
  void Retire(VisibilityTests& tests, uint64_t done) {
    tests.Retire(
        done, [&](uint32_t q) { return samples[q]; },
        [&](uint32_t report, uint32_t count) { written.push_back({report, count}); });
  }
};

// Issues a query as the renderer does: the index in turn, counted.
uint32_t Issue(VisibilityTests& tests, float factor) {
  const uint32_t index = tests.NextIndex();
  if (index != NoQuery) tests.Counted(index, factor);
  return index;
}

}  // namespace

TEST(OcclusionQueries, FactorsAndCounts) {
  EXPECT_FLOAT_EQ(QueryFactor(1280, 960, 640, 480, 1), 4.0f);
  EXPECT_FLOAT_EQ(QueryFactor(640, 480, 640, 480, 4), 4.0f);
  EXPECT_FLOAT_EQ(QueryFactor(640, 480, 0, 480, 1), 1.0f);
  EXPECT_EQ(VisiblePixels({}, {}, 0), 0u);
  // 4,000 and 6,001 samples at scale 2: 1,000 + 1,500.25.
  EXPECT_EQ(VisiblePixels({4000, 6001}, {4.0f, 4.0f}, 0), 2500u);
  EXPECT_EQ(VisiblePixels({2}, {4.0f}, 0), 1u);  // 0.5 rounds away from zero
  EXPECT_EQ(VisiblePixels({1}, {4.0f}, 0), 0u);
  EXPECT_EQ(VisiblePixels({10}, {1.0f}, 640 * 480), 307210u);
  EXPECT_EQ(VisiblePixels({~0ull}, {1.0f}, 0), 0xFFFFFFFFu);
}

TEST(OcclusionQueries, ReportsWaitForTheirFenceAndComeInOrder) {
  VisibilityTests tests;
  Reports r;
  tests.Begin();
  tests.End(0x100, 1);  // no queries: count 0
  tests.Begin();
  r.samples[Issue(tests, 4.0f)] = 4000;
  r.samples[Issue(tests, 4.0f)] = 6001;
  tests.End(0x200, 2);
  tests.Begin();
  r.samples[Issue(tests, 1.0f)] = 7;
  tests.End(0x300, 3);
  // An end without a begin reports the same queries again, and newer ones.
  r.samples[Issue(tests, 1.0f)] = 5;
  tests.End(0x400, 3);

  r.Retire(tests, 0);
  EXPECT_TRUE(r.written.empty());
  r.Retire(tests, 1);
  ASSERT_EQ(r.written.size(), 1u);
  EXPECT_EQ(r.written[0], std::make_pair(0x100u, 0u));
  r.Retire(tests, 3);
  ASSERT_EQ(r.written.size(), 4u);
  EXPECT_EQ(r.written[1], std::make_pair(0x200u, 2500u));
  EXPECT_EQ(r.written[2], std::make_pair(0x300u, 7u));
  EXPECT_EQ(r.written[3], std::make_pair(0x400u, 12u));
  EXPECT_EQ(tests.QueuedTests(), 0u);
}

TEST(OcclusionQueries, AnIndexComesBackOnlyAfterItsTestsAreRetired) {
  VisibilityTests tests;
  Reports r;
  tests.Begin();
  const uint32_t first = Issue(tests, 1.0f);
  EXPECT_EQ(first, 0u);
  tests.End(0x100, 5);
  tests.Begin();  // the open list lets go; the queued test still holds index 0
  for (uint32_t i = 1; i < QueryCount; ++i) {
    EXPECT_EQ(Issue(tests, 1.0f), i);
    tests.Begin();  // nothing keeps these
  }
  // The 8,193rd query would reuse index 0, which the queued test still reads.
  EXPECT_EQ(tests.NextIndex(), NoQuery);
  EXPECT_EQ(tests.Holds(0), 1u);
  r.Retire(tests, 4);
  EXPECT_EQ(tests.NextIndex(), NoQuery);
  r.Retire(tests, 5);
  EXPECT_EQ(tests.NextIndex(), 0u);
  EXPECT_EQ(Issue(tests, 1.0f), 0u);
  EXPECT_EQ(tests.QueriesIssued(), QueryCount + 1);
}

TEST(OcclusionQueries, DrawsWithoutAQueryCountTheirWholeTarget) {
  VisibilityTests tests;
  Reports r;
  tests.Begin();
  tests.Uncounted(640 * 480);
  r.samples[Issue(tests, 1.0f)] = 3;
  tests.End(0x100, 1);
  tests.Begin();
  tests.End(0x200, 1);  // a begin forgets the uncounted draws too
  r.Retire(tests, 1);
  ASSERT_EQ(r.written.size(), 2u);
  EXPECT_EQ(r.written[0].second, 640u * 480u + 3u);
  EXPECT_EQ(r.written[1].second, 0u);
}
