#pragma once
// A thread that takes guest memory as the mixer does: every 10 ms it holds
// it (kernel::GuestMemoryGuard, the hold the mix pass runs under) for a
// touch of one word, and records how long it stood blocked taking the hold.
// Its own work is tiny, so that what it measures is the wait for the lock.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "kernel/memory.h"

namespace support {

class MemoryHoldProbe {
 public:
  // `word`: a guest address that stays guest memory while the probe runs.
  explicit MemoryHoldProbe(uint32_t word) : word_(word) {
    thread_ = std::thread([this] { Run(); });
    while (passes_.load() == 0) Sleep(1);  // running before the caller's work starts
  }
  ~MemoryHoldProbe() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double LongestWaitMs() const { return double(longestNs_.load()) / 1e6; }
  uint32_t Passes() const { return passes_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  void Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);  // as the audio output's thread
    while (!stop_.load()) {
      const Clock::time_point start = Clock::now();
      {
        const kernel::GuestMemoryGuard hold;
        const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        int64_t longest = longestNs_.load();
        while (waited > longest && !longestNs_.compare_exchange_weak(longest, waited)) {
        }
        uint32_t value;
        std::memcpy(&value, kernel::GuestBase + word_, 4);
        sink_ += value;
      }
      passes_.fetch_add(1);
      Sleep(10);
    }
  }

  uint32_t word_;
  uint32_t sink_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> passes_{0};
  std::atomic<int64_t> longestNs_{0};
  std::thread thread_;
};

}  // namespace support
