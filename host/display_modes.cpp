/*
 * Turns the settings and the game window's monitor into the sizes and ratios the renderers use,
 * leaving the arithmetic to display_rules. Sizes fall back in steps: the settings, the monitor's
 * registry mode, the primary screen's metrics. Both the widescreen decision and the render scale
 * take their size from the one cached under a mutex.
 */
#include "host/display_modes.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>

#include "host/settings.h"
#include "host/window_state.h"
#include "title/title_descriptor.h"

namespace {

HMONITOR GameWindowMonitor() { return MonitorFromWindow(GetMainWindow(), MONITOR_DEFAULTTOPRIMARY); }

struct OutputSizeCache {
  std::mutex mutex;
  uint32_t settings_width = 0;
  uint32_t settings_height = 0;
  HMONITOR monitor = nullptr;
  OutputSize size;
};

}  // namespace

OutputSize GetDesktopSize() {
  MONITORINFOEXW monitor = {};
  monitor.cbSize = sizeof monitor;
  DEVMODEW mode = {};
  mode.dmSize = sizeof mode;
  // The registry mode is read, not the current one: it stays the desktop's size while the game
  // holds a temporary exclusive mode.
  if (GetMonitorInfoW(GameWindowMonitor(), &monitor) &&
      EnumDisplaySettingsW(monitor.szDevice, ENUM_REGISTRY_SETTINGS, &mode))
    return OutputSize{mode.dmPelsWidth, mode.dmPelsHeight};
  return OutputSize{uint32_t(GetSystemMetrics(SM_CXSCREEN)), uint32_t(GetSystemMetrics(SM_CYSCREEN))};
}

OutputSize GetConfiguredOutputSize() {
  const Settings& settings = GetSettings();
  if (settings.width != 0 && settings.height != 0) return OutputSize{settings.width, settings.height};
  return GetDesktopSize();
}

OutputSize GetOutputSize() {
  static OutputSizeCache cache;
  const Settings& settings = GetSettings();
  const uint32_t width = settings.width;
  const uint32_t height = settings.height;
  const HMONITOR monitor = GameWindowMonitor();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // A height of 0 marks the cache as never filled, so the first call computes the size.
  if (cache.size.height != 0 && cache.settings_width == width && cache.settings_height == height &&
      cache.monitor == monitor)
    return cache.size;
  cache.size = GetConfiguredOutputSize();
  cache.settings_width = width;
  cache.settings_height = height;
  cache.monitor = monitor;
  return cache.size;
}

int GetWidescreenPreference() {
  return WidescreenPreferenceFrom(std::getenv("XBE_WIDESCREEN"), ForcedWidescreen, CurrentTitle.default_widescreen);
}

bool IsWidescreen() {
  // The preference is fixed at the first call; with -1 the ratio follows the current output size
  // on every call.
  static const int preference = GetWidescreenPreference();
  if (preference >= 0) return preference == 1;
  return IsWidescreenSize(GetOutputSize());
}

float GetRenderScale(uint32_t guest_height) {
  if (guest_height == 0) return 1.0f;
  return RenderScaleFor(GetSettings().render_percent, GetOutputSize().height, guest_height);
}
