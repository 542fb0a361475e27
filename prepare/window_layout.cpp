/*
 * Turns a DPI into pixel rectangles using integers alone. The rows are stacked from the client's
 * top in multiples of one scaled unit, and the buttons are measured from its right edge. The
 * client size and the layout need the same DPI, or the elements no longer fit.
 */
#include "prepare/window_layout.h"

int32_t ScaleMulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t product = int64_t(a) * b;
  const bool negative = (product < 0) != (c < 0);
  const int64_t magnitude = (product < 0 ? -product : product);
  const int64_t divisor = c < 0 ? -int64_t(c) : c;
  // Half the divisor is added before the truncating division: 10 * 120 / 96 becomes (1200 + 48) /
  // 96 = 13.
  const int64_t rounded = (magnitude + divisor / 2) / divisor;
  return int32_t(negative ? -rounded : rounded);
}

LayoutRect ProgressClientRect(int32_t dpi) { return {0, 0, ScaleMulDiv(520, dpi, 96), ScaleMulDiv(130, dpi, 96)}; }

ProgressWindowLayout ComputeProgressLayout(const LayoutRect& client, int32_t dpi) {
  const int32_t u = ScaleMulDiv(10, dpi, 96);
  const int32_t h = u / 2;
  const int32_t L = client.left, T = client.top, R = client.right;
  ProgressWindowLayout layout;
  layout.title = {L + u, T + u, R - u, T + 3 * u};
  layout.phase = {L + u, T + 3 * u, R - u, T + 5 * u};
  layout.bar = {L + u, T + 5 * u + h, R - u, T + 6 * u + h};
  layout.bottom = {L + u, T + 6 * u + 2 * h, R - u, T + 8 * u + 2 * h};
  layout.start_button = {R - 18 * u, layout.bottom.top, R - 10 * u, layout.bottom.bottom};
  layout.exit_button = {R - 9 * u, layout.bottom.top, R - u, layout.bottom.bottom};
  layout.check_row = {L + u, layout.bottom.top, R - 19 * u, layout.bottom.bottom};
  const int32_t c = (layout.check_row.top + layout.check_row.bottom) / 2;
  layout.check_box = {layout.check_row.left, c - h, layout.check_row.left + u, c + h};
  // Multiplied before halving: a unit of 15 gives 22, where 3 * h would give 21.
  layout.check_label = {layout.check_row.left + 3 * u / 2, layout.check_row.top, layout.check_row.right,
                        layout.check_row.bottom};
  return layout;
}
