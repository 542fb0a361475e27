#pragma once
// Process-wide counters of the graphics work, added to by the render-thread
// wrapper and the guest-memory hash with atomic operations.
#include <atomic>
#include <cstdint>

namespace gpu {

// Why the game's thread waited for the render thread.
enum WaitReason : uint32_t {
  WaitReadBack = 0,
  WaitResource = 1,
  WaitFence = 2,
  WaitFlush = 3,
  WaitCopy = 4,
  WaitNextFrame = 5,
};

struct PerfCounters {
  std::atomic<uint64_t> recordingNs{0};
  std::atomic<uint64_t> waitNs{0};
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> waitNsByReason[6] = {};
  std::atomic<uint64_t> lockReadBacks{0};
  std::atomic<uint64_t> noOverwriteReadBacks{0};
  std::atomic<uint64_t> contentChecks{0};
  std::atomic<uint64_t> bytesHashed{0};
};

extern PerfCounters Perf;

// Steady-clock nanoseconds.
int64_t NowNs();

}  // namespace gpu
