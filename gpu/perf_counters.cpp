/*
 * Holds the one set of counters and the steady clock that times them; XBE_PERF is looked up once,
 * so setting it later changes nothing.
 */
#include "gpu/perf_counters.h"

#include <chrono>
#include <cstdlib>

namespace gpu {

PerfCounters& Perf() {
  static PerfCounters counters;
  return counters;
}

bool PerfEnabled() {
  static const bool enabled = std::getenv("XBE_PERF") != nullptr;
  return enabled;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ElapsedMs(int64_t start) { return double(NowNs() - start) / 1e6; }

}  // namespace gpu
