// The visibility ledger: slots handed out again only after the tests that
// read them are written, the pool growing when all are held, draws without
// a query counted as visible, scaled and rounded counts written in order,
// everything queued written at once when the device is lost; and the report
// words in guest memory.
#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <vector>

#include "gpu/tests/fake_guest.h"
#include "gpu/tests/log_capture.h"
#include "gpu/visibility_ledger.h"

using namespace gpu;

namespace {

struct Written {
  uint32_t report, count;
  bool missed;
  bool operator==(const Written& o) const {
    return std::tie(report, count, missed) == std::tie(o.report, o.count, o.missed);
  }
};

struct Fixture {
  VisibilityLedger ledger;
  std::map<uint32_t, uint64_t> samples;  // finished queries only
  std::vector<Written> written;
  explicit Fixture(uint32_t start = 4, uint32_t limit = 8) : ledger(start, limit) {}
  uint32_t Draw(uint64_t count, float scale = 1.0f, uint32_t targetPixels = 640 * 480) {
    const uint32_t q = ledger.TakeQuery(false);
    if (q == NoQuery) return q;
    samples.erase(q);  // a reused slot's result is the new draw's
    ledger.Counted(q, scale, targetPixels);
    finished.push_back({q, count});
    return q;
  }
  void Finish() {
    for (auto& [q, n] : finished) samples[q] = n;
    finished.clear();
  }
  void Retire() {
    ledger.Retire(
        [&](uint32_t q, uint64_t& n) {
          auto found = samples.find(q);
          if (found == samples.end()) return false;
          n = found->second;
          return true;
        },
        [&](uint32_t report, uint32_t count, bool missed) { written.push_back({report, count, missed}); });
  }
  std::vector<std::pair<uint32_t, uint64_t>> finished;
};

}  // namespace

TEST(VisibilityLedger, CountsAreScaledRoundedAndWrittenInOrder) {
  Fixture f(16, 16);
  struct Case {
    std::vector<std::pair<uint64_t, float>> draws;
    uint32_t expected;
  } cases[] = {
      {{}, 0},                         // no counted draw: 0
      {{{1000, 4.0f}}, 250},           // render scale 2: a quarter
      {{{5, 2.0f}}, 3},                // 2.5 rounds away from zero
      {{{3, 1.0f}, {9, 1.0f}}, 12},    // the draws of one test add up
      {{{7, 0.0f}}, 7},                // a target without size counts 1:1
  };
  uint32_t report = 0x1000;
  for (const Case& c : cases) {
    f.ledger.Begin();
    for (auto [n, scale] : c.draws) f.Draw(n, scale);
    f.ledger.End(report);
    report += 16;
  }
  f.Finish();
  f.Retire();
  ASSERT_EQ(f.written.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(f.written[i], (Written{uint32_t(0x1000 + 16 * i), cases[i].expected, false})) << i;
  // A sum beyond 32 bits holds at the largest count instead of wrapping.
  f.ledger.Begin();
  f.Draw(0xFFFFFFFFull);
  f.Draw(0x10000);
  f.ledger.End(0x2000);
  f.Finish();
  f.Retire();
  EXPECT_EQ(f.written.back(), (Written{0x2000, 0xFFFFFFFFu, false}));
}

TEST(VisibilityLedger, AnUnfinishedQueryHoldsBackEveryLaterTest) {
  Fixture f;
  f.ledger.Begin();
  const uint32_t slow = f.Draw(10);
  f.ledger.End(0x10);
  f.Finish();
  f.samples.erase(slow);  // not finished yet
  f.ledger.Begin();
  f.Draw(20);
  f.ledger.End(0x20);
  f.ledger.End(0x30);  // a second end shares the draws
  f.Finish();
  f.Retire();
  EXPECT_TRUE(f.written.empty());
  f.samples[slow] = 10;
  f.Retire();
  EXPECT_EQ(f.written, (std::vector<Written>{{0x10, 10, false}, {0x20, 20, false}, {0x30, 20, false}}));
  EXPECT_EQ(f.ledger.OpenTests(), 0u);
}

TEST(VisibilityLedger, SlotsComeBackOnlyAfterTheirTestsAreWritten) {
  Fixture f(4, 8);
  // Four draws in one pending test hold all four slots: the pool grows
  // instead of handing out a slot the test still has to read.
  f.ledger.Begin();
  std::vector<uint32_t> first;
  for (int i = 0; i < 4; ++i) first.push_back(f.Draw(1));
  f.ledger.End(0x100);
  f.ledger.Begin();  // the ended test still holds them
  EXPECT_EQ(f.ledger.TakeQuery(false), NoQuery);
  const uint32_t grown = f.ledger.TakeQuery(true);
  EXPECT_EQ(grown, 4u);
  EXPECT_EQ(f.ledger.PoolSize(), 8u);
  // Once written, the test lets its slots go and they are taken again.
  f.Finish();
  f.Retire();
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.written[0].count, 4u);
  std::vector<bool> seen(8);
  for (int i = 0; i < 8; ++i) {
    const uint32_t q = f.ledger.TakeQuery(false);
    ASSERT_NE(q, NoQuery);
    seen[q] = true;
  }
  for (uint32_t q : first) EXPECT_TRUE(seen[q]) << q;
}

TEST(VisibilityLedger, TheCurrentListHoldsItsSlotsUntilTheNextBegin) {
  Fixture f(2, 2);
  f.ledger.Begin();
  f.Draw(1);
  f.Draw(1);
  EXPECT_EQ(f.ledger.TakeQuery(true), NoQuery) << "at the limit, with both slots counted";
  f.ledger.Begin();
  EXPECT_NE(f.ledger.TakeQuery(false), NoQuery);
}

TEST(VisibilityLedger, ADrawWithoutAQueryCountsItsWholeTargetAsVisible) {
  Fixture f;
  f.ledger.Begin();
  f.Draw(100, 4.0f);
  f.ledger.Missed(640 * 480);
  f.ledger.End(0x40);
  f.ledger.Begin();
  f.ledger.End(0x50);
  f.Finish();
  f.Retire();
  EXPECT_EQ(f.written, (std::vector<Written>{{0x40, 640 * 480 + 25, true}, {0x50, 0, false}}));
}

TEST(VisibilityLedger, ASlotTheRendererCannotUseYetIsPassedOver) {
  Fixture f(2, 4);
  // Slot 0 is free in the ledger but its last query still runs on the GPU.
  auto notZero = [](uint32_t q) { return q != 0; };
  EXPECT_EQ(f.ledger.TakeQuery(false, notZero), 1u);
  EXPECT_EQ(f.ledger.TakeQuery(false, notZero), 1u) << "nothing holds it";
  f.ledger.Begin();
  f.ledger.Counted(1, 1.0f, 1);
  EXPECT_EQ(f.ledger.TakeQuery(false, notZero), NoQuery);
  EXPECT_EQ(f.ledger.TakeQuery(true, notZero), 2u) << "the pool grows instead";
}

// A lost device finishes no query: every queued test is written at once,
// each draw counting its whole target, and the slots are free again.
TEST(VisibilityLedger, ALostDeviceWritesEveryQueuedTestCountingWholeTargets) {
  Fixture f(4, 4);
  f.ledger.Begin();
  f.Draw(10, 1.0f, 320 * 240);
  f.Draw(20, 4.0f, 640 * 480);
  f.ledger.End(0x10);
  f.ledger.Begin();
  f.ledger.Missed(100);
  f.ledger.End(0x20);
  f.ledger.Begin();
  f.ledger.End(0x30);  // nothing counted: 0
  f.ledger.Begin();
  f.Draw(5, 1.0f, 0xFFFFFFFFu);
  f.Draw(5, 1.0f, 0xFFFFFFFFu);
  f.ledger.End(0x40);  // held at the largest count
  f.ledger.Begin();
  f.ledger.RetireLost(
      [&](uint32_t report, uint32_t count, bool missed) { f.written.push_back({report, count, missed}); });
  EXPECT_EQ(f.written, (std::vector<Written>{{0x10, 320 * 240 + 640 * 480, true},
                                             {0x20, 100, true},
                                             {0x30, 0, false},
                                             {0x40, 0xFFFFFFFFu, true}}));
  EXPECT_EQ(f.ledger.OpenTests(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_NE(f.ledger.TakeQuery(false), NoQuery);
}

TEST(VisibilityReport, WordsAtTheReportAndAWildAddressSkippedWithACountedLine) {
  test::FakeGuest guest;
  WriteVisibilityReport("test", test::Physical + 0x40, 7, 76800, false);
  EXPECT_EQ(guest.Get32(test::Physical + 0x40), 7u);
  EXPECT_EQ(guest.Get32(test::Physical + 0x44), 0u);
  EXPECT_EQ(guest.Get32(test::Physical + 0x48), 76800u);
  EXPECT_EQ(guest.Get32(test::Physical + 0x4C), 0u);
  logcapture::Lines().clear();
  for (int i = 0; i < 20; ++i) WriteVisibilityReport("test", test::Physical + test::PhysicalSize - 8, 1, 1, false);
  EXPECT_EQ(guest.Get32(test::Physical + test::PhysicalSize - 8), 0u) << "a report crossing the end is not written";
  size_t lines = 0;
  for (const auto& line : logcapture::Lines()) lines += line.text.find("outside guest memory") != std::string::npos;
  EXPECT_EQ(lines, size_t(CountedLog::Limit));
  WriteVisibilityReport("test", test::Physical + 0x40, 8, 307200, true);
  EXPECT_EQ(guest.Get32(test::Physical + 0x48), 307200u);
  EXPECT_EQ(logcapture::Lines().back().text,
            "test: the visibility report at 80100040 counts draws without a query as fully visible (307200)");
}
