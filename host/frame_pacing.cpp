#include "host/frame_pacing.h"

#include <windows.h>

#include <chrono>
#include <cstdint>

#include "host/display_rules.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/dispatch_level.h"

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One caller at a time (the front end's lock), so no lock of its own.
struct PacingState {
  int64_t deadline = NowNs();
  uint32_t refresh_rate = 0;
  uint64_t next_refresh_read = 0;  // GetTickCount64 milliseconds
};

// The current mode's refresh rate of the game window's monitor; 0 (no
// limit) when it cannot be read or reads as 0 or 1 ("hardware default").
uint32_t ReadRefreshRate() {
  MONITORINFOEXW monitor = {};
  monitor.cbSize = sizeof monitor;
  DEVMODEW mode = {};
  mode.dmSize = sizeof mode;
  if (!GetMonitorInfoW(MonitorFromWindow(GetMainWindow(), MONITOR_DEFAULTTOPRIMARY), &monitor)) return 0;
  if (!EnumDisplaySettingsW(monitor.szDevice, ENUM_CURRENT_SETTINGS, &mode)) return 0;
  return mode.dmDisplayFrequency >= 2 ? mode.dmDisplayFrequency : 0;
}

}  // namespace

void PaceFrame() {
  static PacingState state;
  uint32_t rate = GetSettings().fps_cap;
  if (rate == 1) {
    const uint64_t tick = GetTickCount64();
    if (tick >= state.next_refresh_read) {
      // A mode change shows within a second without asking the system every frame.
      state.next_refresh_read = tick + 1000;
      state.refresh_rate = ReadRefreshRate();
    }
    rate = state.refresh_rate;
  }
  int64_t now = NowNs();
  state.deadline = NextFrameDeadline(state.deadline, now, rate);
  if (rate == 0) return;
  // A presenting thread at the dispatch level lets it go until the deadline:
  // DPCs and the game's other raised threads go on meanwhile.
  kernel::DispatchLevelSetAside aside;
  // Sleep in 1 ms steps (the process runs at 1 ms timer resolution) while the
  // deadline is more than 2 ms away, then yield: never sleep past it.
  while (now + 2000000 < state.deadline) {
    Sleep(1);
    now = NowNs();
  }
  while (now < state.deadline) {
    SwitchToThread();
    now = NowNs();
  }
}
