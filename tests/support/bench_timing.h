#pragma once
// How the benchmarks time a call: the best of five rounds, each at
// least about 50 ms long, in seconds per call.
#include <chrono>
#include <functional>

namespace bench {

inline double Time(const std::function<void()>& body) {
  using Clock = std::chrono::steady_clock;
  int calls = 1;
  for (;;) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) body();
    if (Clock::now() - start > std::chrono::milliseconds(50)) break;
    calls *= 2;
  }
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) body();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / calls;
    if (seconds < best) best = seconds;
  }
  return best;
}

}  // namespace bench
