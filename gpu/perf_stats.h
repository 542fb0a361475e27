#pragma once
// Per-frame averages of where the graphics time goes, logged once a second
// when XBE_PERF is set, from the counters of perf_counters.h.
#include <cstdint>

#include "gpu/perf_counters.h"

namespace gpu {

// Counts a frame; once a second logs the three "perf:" lines (verbose level)
// and starts over with every counter at 0. The render thread calls it after
// every present, whichever renderer runs, when PerfEnabled().
void LogPerfStats();
// The same at a given time on NowNs's clock.
void LogPerfStatsAt(int64_t nowNs);

}  // namespace gpu
