/*
 * Pure functions of their arguments, with no state: callers pass in the settings, clock and sizes
 * and keep the results themselves.
 */
#include "host/display_rules.h"

// 1280x720 is wide (2560 >= 2160), 640x480 is not (1280 < 1440).
bool IsWidescreenSize(OutputSize size) { return 2u * size.width >= 3u * size.height; }

int WidescreenPreferenceFrom(const char* environment_value, int forced, int title_default) {
  if (environment_value && environment_value[0] != '\0') return environment_value[0] == '0' ? 0 : 1;
  if (forced >= 0) return forced;
  return title_default;
}

float RenderScaleFor(uint32_t render_percent, uint32_t output_height, uint32_t guest_height) {
  if (guest_height == 0) return 1.0f;
  const float scale = (float(render_percent) / 100.0f) * float(output_height) / float(guest_height);
  return scale < 0.1f ? 0.1f : scale;
}

int64_t NextFrameDeadline(int64_t deadline, int64_t now, uint32_t rate) {
  if (rate == 0) return now;
  const int64_t period = int64_t(1000000000u / rate);
  const int64_t next = deadline + period;
  // At rate 50 the period is 20 ms: with a deadline of 0, now = 30 ms gives 20 ms, now = 50 ms
  // gives 50 ms.
  return next < now - period ? now : next;
}

int32_t CentredOffset(int32_t available_start, int32_t available_extent, int32_t outer_extent) {
  return available_start + (available_extent - outer_extent) / 2;
}
