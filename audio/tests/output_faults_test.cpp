// The test-only faults of the output: what names them, and which packets
// they fall on.
#include "audio/output_faults.h"

#include <gtest/gtest.h>

#include <vector>

namespace audio {
namespace {

TEST(OutputFaults, AreNamedOnlyWhole) {
  struct Case {
    const char* text;
    std::vector<OutputFault> faults;  // kind, sound, after, for
  } cases[] = {
      {"stall:1:100:80", {{OutputFault::kStall, 1, 100, 80}}},
      {"drop:2:0:50", {{OutputFault::kDrop, 2, 0, 50}}},
      {"mute:7:300:120,stall:1:10:20", {{OutputFault::kMute, 7, 300, 120}, {OutputFault::kStall, 1, 10, 20}}},
      {nullptr, {}},
      {"", {}},
      {"stall:1:100", {}},
      {"stall:1:100:80:5", {}},
      {"stall:0:100:80", {}},
      {"stall:1:100:0", {}},
      {"stall:1:100:80x", {}},
      {"pause:1:100:80", {}},
      {"stall:1:-5:80", {}},
      {"stall:1:100:9999999", {}},
      {"stall:1:100:80,", {}},
      {"stall:1:100:80,mute:2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    const std::vector<OutputFault> faults = ParseOutputFaults(c.text);
    ASSERT_EQ(faults.size(), c.faults.size());
    for (size_t i = 0; i < faults.size(); ++i) {
      EXPECT_EQ(faults[i].kind, c.faults[i].kind);
      EXPECT_EQ(faults[i].sound, c.faults[i].sound);
      EXPECT_EQ(faults[i].after_ms, c.faults[i].after_ms);
      EXPECT_EQ(faults[i].for_ms, c.faults[i].for_ms);
    }
  }
}

// Sounds of 10 packets after 8 silent ones, with a silent packet 5 inside
// each: the second sound's packets 3 and 4 (30 and 40 ms into it) take a
// fault, a stall only the first; the third sound's packet 0 another.
TEST(OutputFaults, FallOnTheNamedPartOfTheNamedSound) {
  std::vector<float> silent(2880, 0.0f), sound(2880, 0.0f);
  sound[7] = 0.25f;
  struct Case {
    const char* text;
    std::vector<int> stalls, drops, mutes;  // packet numbers
  } cases[] = {
      {"stall:2:30:20", {29}, {}, {}},
      {"drop:2:30:20", {}, {29, 30}, {}},
      {"mute:2:30:20,stall:3:0:10", {44}, {}, {29, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OutputFaults faults(ParseOutputFaults(c.text));
    ASSERT_TRUE(faults.Active());
    std::vector<int> stalls, drops, mutes;
    int packet = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 18; ++i, ++packet) {
        const FaultAction a = faults.Next(i < 8 || i == 13 ? silent.data() : sound.data(), 2880);
        if (a.stall_ms) stalls.push_back(packet);
        if (a.drop) drops.push_back(packet);
        if (a.mute) mutes.push_back(packet);
      }
    }
    EXPECT_EQ(stalls, c.stalls);
    EXPECT_EQ(drops, c.drops);
    EXPECT_EQ(mutes, c.mutes);
  }
  EXPECT_FALSE(OutputFaults().Active());
}

}  // namespace
}  // namespace audio
