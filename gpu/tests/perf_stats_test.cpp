/*
 * Drives the performance log with made-up times instead of a clock, so the averages it prints are
 * exact. A test fills the shared counters, ends the window by passing a time one second after its
 * start, and compares the captured text. Counters and captured lines belong to the whole program,
 * so the test sets or clears what it depends on.
 */
#include "gpu/perf_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/guest_hash.h"
#include "gpu/tests/log_capture.h"
#include "host/log.h"

namespace gpu {
namespace {

// Other code logs into the same list, so only lines that start with the prefix are kept.
std::vector<std::string> PerfLines() {
  std::vector<std::string> lines;
  for (const logcapture::Line& line : logcapture::Lines())
    if (line.text.rfind("perf:", 0) == 0) {
      EXPECT_EQ(line.level, LogVerbose);
      lines.push_back(line.text);
    }
  return lines;
}

TEST(PerfStats, AveragesOnceASecond) {
  const int64_t base = 1'000'000'000'000;
  logcapture::Lines().clear();
  LogPerfStatsAt(base);  // opens the window
  PerfCounters& p = Perf();
  p.draw = 30.0;
  p.present = 10.0;
  p.draws = 400;
  p.vertices = 12000;
  p.shaders = 3;
  p.pipelines = 5;
  // The content checks are the guest-memory hash's own, in the same set
  // (earlier tests of the program hashed too).
  p.checks = 0;
  p.bytesHashed = 0;
  const std::vector<uint8_t> bytes(65536, 0x5A);
  for (int check = 0; check < 8; ++check) HashRange(bytes.data(), 65536);
  p.recordingNs += 4'000'000;
  p.waitNs += 2'000'000;
  p.waits += 6;
  p.waitReasonNs[WaitFence] += 2'000'000;
  p.lockReadBacks += 2;
  for (int frame = 1; frame < 4; ++frame) LogPerfStatsAt(base + frame * 250'000'000);  // below a second
  EXPECT_TRUE(PerfLines().empty());
  // The opening call counts as a frame too: 40 ms of host time over five frames is 8.00 ms, which
  // leaves 192.00 of the 200 ms.
  LogPerfStatsAt(base + 1'000'000'000);  // five frames in the window
  std::vector<std::string> lines = PerfLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("perf: 5.0 fps 200.00 ms/frame | host 8.00 (draw 6.00: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("present 2.00 [swap 0.00 wait 0.00]) other 192.00"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1],
            "perf: title thread per frame: recording 0.80 ms, waiting 0.40 ms (1.2 waits: read-back 0.00 resource 0.00 "
            "fence 0.40 flush 0.00 copy 0.00, next frame 0.00) | read-backs waited for: 0.4 lock, 0.0 NOOVERWRITE");
  // 8 checks over five frames are 1.6, printed as 2; their 524288 bytes come to 0.10 MB a frame.
  EXPECT_EQ(lines[2].rfind("perf: per frame 80 draws (0 raw) 2k verts 0.0 MB upload 0.0 overflow | 2 checks 0.10 MB "
                           "hashed |", 0),
            0u)
      << lines[2];
  EXPECT_NE(lines[2].find("| 3 shaders 5 psos this second"), std::string::npos) << lines[2];
  // Everything starts over: a single slow frame logs alone with a count of 1.
  EXPECT_EQ(p.draws, 0u);
  EXPECT_EQ(p.checks.load(), 0u);
  EXPECT_EQ(p.waitReasonNs[WaitFence].load(), 0u);
  logcapture::Lines().clear();
  // The window restarted at the last report, so this is one frame in 1.5 s.
  LogPerfStatsAt(base + 2'500'000'000);
  lines = PerfLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("perf: 0.7 fps 1500.00 ms/frame | host 0.00", 0), 0u) << lines[0];
}

TEST(PerfStats, ScopedTimerAddsOnlyWhenActive) {
  double counter = 0;
  { ScopedPerfTimer inactive(&counter, false); }
  EXPECT_EQ(counter, 0.0);
  { ScopedPerfTimer active(&counter, true); }
  // An empty scope may measure as zero, so only a range can be checked.
  EXPECT_GE(counter, 0.0);
  EXPECT_LT(counter, 1000.0);
}

}  // namespace
}  // namespace gpu
