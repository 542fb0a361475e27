#pragma once
// How the benchmarks time a call: the best of five rounds, each at
// least about 50 ms long, in seconds per call; and the median of rounds.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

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

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace bench
