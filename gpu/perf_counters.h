#pragma once
// The one process-wide set of graphics statistics. The renderers add to it on
// the render thread; the render-thread wrapper and the guest-memory hash add
// to it from any thread, hence their atomics. LogPerfStats (perf_stats.h)
// prints and resets it once a second while XBE_PERF is set.
#include <atomic>
#include <cstdint>

namespace gpu {

// Why the game's thread waited for the render thread.
enum WaitReason : int { WaitReadBack, WaitResource, WaitFence, WaitFlush, WaitCopy, WaitNextFrame, WaitReasons };

struct PerfCounters {
  // Renderer times in milliseconds.
  double draw = 0, assemble = 0, bind = 0, check = 0, upload = 0, compile = 0;
  double clear = 0, copy = 0, present = 0, presentWait = 0, swap = 0, sync = 0;
  // Renderer counts and byte totals.
  uint64_t draws = 0, vertices = 0, uploadBytes = 0, uploadOverflows = 0;
  uint64_t textureUploads = 0, textureUploadBytes = 0, newTextures = 0, newTargets = 0, targetUploads = 0;
  uint64_t shrinks = 0, readBacks = 0, lateCopies = 0, pipelines = 0, shaders = 0, rawDraws = 0;
  // Content checks (any thread).
  std::atomic<uint64_t> checks{0}, bytesHashed{0};
  // The render-thread wrapper, in nanoseconds and counts (the game's threads).
  std::atomic<uint64_t> recordingNs{0}, waitNs{0}, waits{0};
  std::atomic<uint64_t> waitReasonNs[WaitReasons] = {};
  std::atomic<uint64_t> lockReadBacks{0}, noOverwriteReadBacks{0};
};

PerfCounters& Perf();

// True when XBE_PERF is set (read once per run).
bool PerfEnabled();

// The steady clock in nanoseconds, and the milliseconds since `start` on it.
int64_t NowNs();
double ElapsedMs(int64_t start);

// Adds the time of its scope to a millisecond counter, when active.
class ScopedPerfTimer {
 public:
  ScopedPerfTimer(double* counter, bool active) : counter_(counter), active_(active), start_(active ? NowNs() : 0) {}
  ~ScopedPerfTimer() {
    if (active_) *counter_ += ElapsedMs(start_);
  }
  ScopedPerfTimer(const ScopedPerfTimer&) = delete;
  ScopedPerfTimer& operator=(const ScopedPerfTimer&) = delete;

 private:
  double* counter_;
  uint8_t active_;
  int64_t start_;
};

}  // namespace gpu
