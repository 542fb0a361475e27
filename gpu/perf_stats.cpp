/*
 * Turns the running counters into per-frame averages over a window of at least one second. Each
 * call counts one frame; the call that finds 1000 ms gone divides the totals by the frame count,
 * logs three lines, zeroes the counters and opens the next window. The window is a static without
 * a lock, so the calls must not overlap.
 */
#include "gpu/perf_stats.h"

#include "host/log.h"

namespace gpu {
namespace {

struct Window {
  bool started = false;
  int64_t startNs = 0;
  uint64_t frames = 0;
};

Window& PerfWindow() {
  static Window window;
  return window;
}

// Reads and clears in one atomic step, so an addition from another thread lands in this window or
// the next and is not lost. Serves the plain counts too.
double TakeNs(std::atomic<uint64_t>& counter) { return double(counter.exchange(0)); }

}  // namespace

void LogPerfStats() { LogPerfStatsAt(NowNs()); }

void LogPerfStatsAt(int64_t nowNs) {
  Window& w = PerfWindow();
  // The first call makes t 0 and returns below, but its frame still counts towards the first
  // average.
  if (!w.started) {
    w.started = true;
    w.startNs = nowNs;
  }
  ++w.frames;
  const double t = double(nowNs - w.startNs) / 1e6;
  if (t < 1000.0) return;
  PerfCounters& p = Perf();
  const double f = double(w.frames);
  // Only the outer timers are summed: assemble, bind and compile are parts of draw, swap and wait
  // parts of present, and would count twice.
  const double host = p.draw + p.clear + p.copy + p.present + p.sync;
  Log(LogVerbose,
      "perf: %.1f fps %.2f ms/frame | host %.2f (draw %.2f: assemble %.2f bind %.2f [check %.2f, upload %.2f] "
      "compile %.2f; clear %.2f copy %.2f sync %.2f present %.2f [swap %.2f wait %.2f]) other %.2f",
      f * 1000.0 / t, t / f, host / f, p.draw / f, p.assemble / f, p.bind / f, p.check / f, p.upload / f,
      p.compile / f, p.clear / f, p.copy / f, p.sync / f, p.present / f, p.swap / f, p.presentWait / f,
      (t - host) / f);

  // Divides a nanosecond total into milliseconds per frame: 120,000,000 ns over 60 frames is 2 ms.
  const double ms = f * 1e6;
  const double recording = TakeNs(p.recordingNs), waiting = TakeNs(p.waitNs), waits = TakeNs(p.waits);
  double reasons[WaitReasons];
  for (int r = 0; r < WaitReasons; ++r) reasons[r] = TakeNs(p.waitReasonNs[r]);
  const double lock = TakeNs(p.lockReadBacks), noOverwrite = TakeNs(p.noOverwriteReadBacks);
  Log(LogVerbose,
      "perf: title thread per frame: recording %.2f ms, waiting %.2f ms (%.1f waits: read-back %.2f resource %.2f "
      "fence %.2f flush %.2f copy %.2f, next frame %.2f) | read-backs waited for: %.1f lock, %.1f NOOVERWRITE",
      recording / ms, waiting / ms, waits / f, reasons[WaitReadBack] / ms, reasons[WaitResource] / ms,
      reasons[WaitFence] / ms, reasons[WaitFlush] / ms, reasons[WaitCopy] / ms, reasons[WaitNextFrame] / ms,
      lock / f, noOverwrite / f);

  const double mb = 1048576.0;
  const double checks = TakeNs(p.checks), hashed = TakeNs(p.bytesHashed);
  Log(LogVerbose,
      "perf: per frame %.0f draws (%.0f raw) %.0fk verts %.1f MB upload %.1f overflow | %.0f checks %.2f MB hashed | "
      "%.1f tex uploads %.2f MB, %.1f new tex, %.1f new targets, %.1f target uploads, %.1f shrinks, %.1f read-backs "
      "%.1f late | %llu shaders %llu psos this second",
      double(p.draws) / f, double(p.rawDraws) / f, double(p.vertices) / f / 1000.0, double(p.uploadBytes) / f / mb,
      double(p.uploadOverflows) / f, checks / f, hashed / f / mb, double(p.textureUploads) / f,
      double(p.textureUploadBytes) / f / mb, double(p.newTextures) / f, double(p.newTargets) / f,
      double(p.targetUploads) / f, double(p.shrinks) / f, double(p.readBacks) / f, double(p.lateCopies) / f,
      static_cast<unsigned long long>(p.shaders), static_cast<unsigned long long>(p.pipelines));

  p.draw = p.assemble = p.bind = p.check = p.upload = p.compile = 0;
  p.clear = p.copy = p.present = p.presentWait = p.swap = p.sync = 0;
  p.draws = p.vertices = p.uploadBytes = p.uploadOverflows = 0;
  p.textureUploads = p.textureUploadBytes = p.newTextures = p.newTargets = p.targetUploads = 0;
  p.shrinks = p.readBacks = p.lateCopies = p.pipelines = p.shaders = p.rawDraws = 0;
  // Reuses the time passed in, so the time spent logging falls into the next window.
  w.startNs = nowNs;
  w.frames = 0;
}

}  // namespace gpu
