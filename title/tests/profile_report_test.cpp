// The sampling profiler's choice of hot threads and its report lines.
#include <gtest/gtest.h>

#include "title/profile_report.h"

namespace {

// Bit 40 lies above the 32-bit range, so the keys built on it cannot collide with guest addresses
// such as 0x00011000.
constexpr uint64_t kHost = uint64_t(1) << 40;

// Knows the host keys only. Guest addresses never show its "?" in the report, as they are printed
// as sub_ and the address.
std::string Name(uint64_t key) {
  switch (key) {
    case kHost + 1: return "WaitForSingleObject";
    case kHost + 2: return "SleepDelay";
    case kHost + 3: return "PeekGetMessageW";
    case kHost + 4: return "memcpy";
    default: return "?";
  }
}

TEST(ProfileReport, HotThreadsAreTheFourBusiestWithIdleFunctionsLeftOut) {
  // Ranking counts only samples outside the waiting functions. That leaves 9 for threads 21 and
  // 22, 3 for 20, 2 for 24 and 1 for 23, which comes fifth and drops out despite its 21 samples.
  ProfileSamples samples;
  samples[{10, kHost + 1}] = 25;  // waits only: not hot
  samples[{11, kHost + 2}] = 20;
  samples[{11, kHost + 3}] = 5;
  samples[{20, 0x00011000}] = 3;
  samples[{21, kHost + 4}] = 9;
  samples[{22, 0x00011020}] = 9;
  samples[{23, kHost + 1}] = 20;
  samples[{23, 0x00012000}] = 1;
  samples[{24, 0x00013000}] = 2;
  const std::vector<uint32_t> hot = ChooseHotThreads(samples, Name);
  // Equal counts: the higher thread id first.
  EXPECT_EQ(hot, (std::vector<uint32_t>{22, 21, 20, 24}));
  // Nobody worked: nothing is hot.
  ProfileSamples idle;
  idle[{10, kHost + 1}] = 25;
  EXPECT_TRUE(ChooseHotThreads(idle, Name).empty());
}

TEST(ProfileReport, LinesByShareOfTheRoundsSampledSinceRound25) {
  ProfileSamples samples;
  samples[{7, 0x00011000}] = 100;
  samples[{7, kHost + 4}] = 50;
  samples[{7, kHost + 99}] = 25;  // unnamed addresses sum under one name
  samples[{7, kHost + 98}] = 25;
  samples[{9, 0x0002C750}] = 50;
  // 224 rounds less the first 24 leave 200, so 100 samples make 50.0%. The two unnamed keys add up
  // to 50 samples, a tie with two other lines: the higher thread goes first, then the later name,
  // "memcpy" before "?".
  const auto lines = ProfileReportLines(samples, 224, Name);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "profile: 200 rounds");
  EXPECT_EQ(lines[1], "profile:  50.0% thread 7 sub_00011000");
  EXPECT_EQ(lines[2], "profile:  25.0% thread 9 sub_0002C750");
  EXPECT_EQ(lines[3], "profile:  25.0% thread 7 memcpy");
  EXPECT_EQ(lines[4], "profile:  25.0% thread 7 ?");
}

TEST(ProfileReport, RoundsOfShortPeriodsAndTheLineLimit) {
  EXPECT_EQ(ReportRounds(0), 1u);
  EXPECT_EQ(ReportRounds(25), 1u);
  EXPECT_EQ(ReportRounds(26), 2u);
  EXPECT_EQ(ReportRounds(2499), 2475u);
  ProfileSamples samples;
  for (uint32_t t = 0; t < 60; ++t) samples[{t, 0x00011000}] = 1;
  const auto lines = ProfileReportLines(samples, 10, Name);
  // The heading and 45 of the 60 tied threads. One sample in one round is 100%, and the highest
  // thread id leads.
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[0], "profile: 1 rounds");
  EXPECT_EQ(lines[1], "profile: 100.0% thread 59 sub_00011000");
}

}  // namespace
