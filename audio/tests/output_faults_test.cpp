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

// The sounds the game had started before each packet the output mixed:
// sound 1 before packet 8, for 30 packets; the device stood still inside it,
// so that the game started sound 2 only 3 packets after its end (the silence
// between them in the output's stream shrank from 10 packets to 3); sounds 3
// and 4 both before packet 71, as sound 2 ended (no silence at all). Each
// fault falls on its own sound, a stall only once.
TEST(OutputFaults, FallOnTheNamedPartOfTheSoundTheGameStarted) {
  auto started = [](int packet) { return packet < 8 ? 0u : packet < 41 ? 1u : packet < 71 ? 2u : 4u; };
  struct Case {
    const char* text;
    std::vector<int> stalls, drops, mutes;  // packet numbers
  } cases[] = {
      {"drop:2:100:50", {}, {51, 52, 53, 54, 55}, {}},
      {"stall:2:30:20", {44}, {}, {}},
      {"mute:1:100:20,stall:3:0:10,drop:4:10:10", {71}, {72}, {18, 19}},
      {"mute:5:0:10", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OutputFaults faults(ParseOutputFaults(c.text));
    ASSERT_TRUE(faults.Active());
    std::vector<int> stalls, drops, mutes;
    for (int packet = 0; packet < 110; ++packet) {
      const FaultAction a = faults.Next(started(packet));
      if (a.stall_ms) stalls.push_back(packet);
      if (a.drop) drops.push_back(packet);
      if (a.mute) mutes.push_back(packet);
    }
    EXPECT_EQ(stalls, c.stalls);
    EXPECT_EQ(drops, c.drops);
    EXPECT_EQ(mutes, c.mutes);
  }
  EXPECT_FALSE(OutputFaults().Active());
}

}  // namespace
}  // namespace audio
