#pragma once
// The arithmetic behind the game window's services: the output size, the
// widescreen decision, the render scale and the frame limiter's deadlines.
// Platform-free, so that every rule can be checked by a table of cases.
#include <cstdint>

// Width then height; width in the low half when seen as one 64-bit value.
struct OutputSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};
static_assert(sizeof(OutputSize) == 8, "two 32-bit halves, width first");

// An aspect ratio of at least 3:2 (2 x width >= 3 x height, 32-bit arithmetic).
bool IsWidescreenSize(OutputSize size);

// The widescreen preference: 1, 0, or -1 (decide by the output's aspect
// ratio). XBE_WIDESCREEN (value null when unset) wins when set and not empty:
// 0 when it starts with "0", else 1; then forced when it is 0 or more; then the
// title's default.
int WidescreenPreferenceFrom(const char* environment_value, int forced, int title_default);

// Scale of the renderers' internal targets for a guest height: 1 when the
// guest height is 0, else (render_percent / 100) x output height / guest
// height in single precision, never below 0.1.
float RenderScaleFor(uint32_t render_percent, uint32_t output_height, uint32_t guest_height);

// The frame limiter's next deadline in nanoseconds for a rate in frames per
// second. Rate 0 paces nothing: the deadline is now. Otherwise one period
// after the previous deadline, unless that lies more than one period behind
// now; then pacing starts again from now instead of letting frames catch up.
int64_t NextFrameDeadline(int64_t deadline, int64_t now, uint32_t rate);

// Offset that centres an outer extent inside an available one; negative when
// the outer extent is the larger (signed division, truncated toward zero).
int32_t CentredOffset(int32_t available_start, int32_t available_extent, int32_t outer_extent);
