// Figures of the render-thread wrapper and the vertical blank, each beside
// its reference measured in the same run. Prints "name: value unit" lines.
//  - 100,000 operations recorded and replayed on the recording renderer
//    beside the same operations called on it directly, and the game thread's
//    share of it (its time outside waits): the hand-over's own cost, with no
//    goal, since a renderer that does nothing leaves nothing to hand over
//    (what the render thread gives a game: render_thread_bench);
//  - one draw from the game's DrawVertices override to the operation the
//    wrapper records, beside the same draw recorded on the wrapper directly;
//  - the vertical-blank period's jitter at 60 Hz beside a plain 60 Hz host
//    timer on a thread of its own.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/d3d_device.h"
#include "gpu/device_rules.h"
#include "gpu/tests/recording_backend.h"
#include "gpu/threaded.h"
#include "host/settings.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"
#include "tests/support/guest_setup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kOperations = 100000;

void Line(const char* name, double value, const char* unit) { std::printf("%s: %.3f %s\n", name, value, unit); }

// A frame's worth of typical calls: draws with the odd state change, a clear
// at the start, a present at the end.
void Operations(gpu::Backend& backend, gpu::DrawState& state) {
  for (int i = 0; i < kOperations; ++i) {
    if (i % 500 == 0) {
      backend.Clear(state, 0, nullptr, 0xF3, 0, 1.0f, 0);
    } else if (i % 500 == 499) {
      backend.Present(state.target);
    } else {
      if (i % 10 == 0) {
        state.renderStates[100] = uint32_t(i);
        gpu::MarkStateWrite(state, &state.renderStates[100], 4);
      }
      backend.Draw(state, 4, 0, 36, nullptr);
    }
  }
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The game thread's share of the last RecordAndReplay: its time outside the
// waits for the render thread.
double g_recording_ms = 0;

// `tracked`: the wrapper compares only the state blocks the writers marked
// (as with every writer marking); otherwise every state region at every call.
// The clock starts once the render thread runs: its start-up (a new host
// thread) is not part of the operations.
double RecordAndReplay(bool tracked) {
  gpu::StateTracking = tracked ? 1 : 0;
  gpu::DrawState state;
  gpu::InitialDrawState(state);
  auto* inner = new gpu::test::RecordingBackend(false);
  auto threaded = gpu::MakeThreadedNoFallback(std::unique_ptr<gpu::Backend>(inner));
  threaded->Flush();
  const uint64_t waited = gpu::Perf().waitNs.load();
  const auto start = Clock::now();
  Operations(*threaded, state);
  threaded->Flush();
  const double ms = Milliseconds(Clock::now() - start);
  g_recording_ms = ms - double(gpu::Perf().waitNs.load() - waited) / 1e6;
  return ms;
}

double Direct() {
  gpu::DrawState state;
  gpu::InitialDrawState(state);
  gpu::test::RecordingBackend inner(false);
  const auto start = Clock::now();
  Operations(inner, state);
  return Milliseconds(Clock::now() - start);
}

struct Jitter {
  double mean_us, p99_us;
};

Jitter JitterOf(std::vector<Clock::time_point> ticks, double period_us) {
  std::vector<double> error;
  for (size_t i = 1; i < ticks.size(); ++i)
    error.push_back(std::fabs(std::chrono::duration<double, std::micro>(ticks[i] - ticks[i - 1]).count() - period_us));
  std::sort(error.begin(), error.end());
  double sum = 0;
  for (double e : error) sum += e;
  return {sum / double(error.size()), error[error.size() * 99 / 100]};
}

extern "C" void sub_FFFF0018(X86Context& ctx, uint8_t* base);  // D3DDevice_DrawVertices

constexpr int kDraws = 100000;

// Nanoseconds per draw: through the override as the game calls it (stack
// arguments, the walk to put, the deferred-state copy), or straight into the
// wrapper; both recorded and replayed on the recording renderer.
double NsPerDraw(bool throughOverride) {
  gpu::InitialDrawState(gpu::CurrentDrawState);
  auto* inner = new gpu::test::RecordingBackend(false);
  gpu::CurrentBackend = gpu::MakeThreadedNoFallback(std::unique_ptr<gpu::Backend>(inner));
  auto& threaded = static_cast<gpu::Threaded&>(*gpu::CurrentBackend);
  static const uint32_t stack = kernel::AllocatePool(0x1000, 16);
  X86Context ctx{};
  const auto start = Clock::now();
  for (int i = 0; i < kDraws; ++i) {
    if (i % 10 == 0) gpu::CurrentDrawState.renderStates[100] = uint32_t(i);
    if (throughOverride) {
      ctx.esp = stack + 0x800;
      const uint32_t frame[] = {0x00011000, 4, 0, 36};
      std::memcpy(kernel::GuestBase + ctx.esp, frame, sizeof frame);
      sub_FFFF0018(ctx, kernel::GuestBase);
    } else {
      gpu::CopyDeferredStates();
      threaded.Draw(gpu::CurrentDrawState, 4, 0, 36, nullptr);
    }
  }
  threaded.Flush();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kDraws;
  gpu::CurrentBackend.reset();
  return ns;
}

constexpr int kTicks = 120;
std::vector<Clock::time_point> g_vblank_ticks;
std::atomic<int> g_vblank_count{0};

}  // namespace

int main() {
  if (!support::LoadSampleLibrary()) return 1;
  uint32_t base = 0x004C3000, size = 0x5000;
  if (kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4) != 0) return 1;

  gpu::DirtyTracking = 1;  // as device creation leaves it
  std::vector<double> direct, threaded, ratio, recording, recordingRatio, full, fullRatio;
  for (int round = 0; round < 7; ++round) {
    direct.push_back(Direct());
    threaded.push_back(RecordAndReplay(true));
    ratio.push_back(threaded.back() / direct.back());
    recording.push_back(g_recording_ms);
    recordingRatio.push_back(recording.back() / direct.back());
    full.push_back(RecordAndReplay(false));
    fullRatio.push_back(full.back() / direct.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Line("gpu_direct_100k_operations", median(direct), "ms");
  Line("gpu_threaded_100k_operations", median(threaded), "ms");
  Line("gpu_threaded_overhead", median(ratio), "x");
  Line("gpu_threaded_game_thread_100k_operations", median(recording), "ms");
  Line("gpu_threaded_game_thread_overhead", median(recordingRatio), "x");
  Line("gpu_threaded_full_compare_100k_operations", median(full), "ms");
  Line("gpu_threaded_full_compare_overhead", median(fullRatio), "x");

  std::vector<double> viaOverride, recorded;
  for (int round = 0; round < 5; ++round) {
    recorded.push_back(NsPerDraw(false));
    viaOverride.push_back(NsPerDraw(true));
  }
  Line("d3d_draw_recorded_directly", median(recorded), "ns");
  Line("d3d_draw_override_to_recorded", median(viaOverride), "ns");

  // The vertical blank at 60 Hz: its callback stamps every period.
  GetSettings().fps_cap = 1;
  g_vblank_ticks.reserve(kTicks);
  const uint32_t callback = x86_register_callback([](X86Context& ctx, uint8_t*) {
    if (g_vblank_count.load() < kTicks) {
      g_vblank_ticks.push_back(Clock::now());
      g_vblank_count.fetch_add(1);
    }
    ctx.esp += 8;
  });
  kernel::WriteGuest32(gpu::device::Address + gpu::device::VblankCallback, callback);
  kernel::StartHostThread("vertical blank", gpu::VerticalBlankThread);
  std::vector<Clock::time_point> host;
  std::thread timer([&] {
    auto next = Clock::now();
    for (int i = 0; i < kTicks; ++i) {
      next += std::chrono::microseconds(16666);
      std::this_thread::sleep_until(next);
      host.push_back(Clock::now());
    }
  });
  timer.join();
  while (g_vblank_count.load() < kTicks) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Jitter reference = JitterOf(host, 16666);
  const Jitter vblank = JitterOf(g_vblank_ticks, 16666);
  Line("host_timer_60hz_jitter_mean", reference.mean_us, "us");
  Line("vertical_blank_60hz_jitter_mean", vblank.mean_us, "us");
  Line("host_timer_60hz_jitter_p99", reference.p99_us, "us");
  Line("vertical_blank_60hz_jitter_p99", vblank.p99_us, "us");
  std::fflush(stdout);
  std::_Exit(0);
}
