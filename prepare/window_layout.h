#pragma once
// Where the progress window draws each element, scaled by the window's DPI.
// Computed anew for every paint and every click.
#include <cstdint>

struct LayoutRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool Contains(int32_t x, int32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const LayoutRect&) const = default;
};

struct ProgressWindowLayout {
  LayoutRect title, phase, bar, bottom, start_button, exit_button, check_row, check_box, check_label;
};

// The rounding of Win32 MulDiv: a * b / c to the nearest integer, halves away
// from zero.
int32_t ScaleMulDiv(int32_t a, int32_t b, int32_t c);

// The client size at a DPI: 520 by 130 at 96 DPI.
LayoutRect ProgressClientRect(int32_t dpi);

ProgressWindowLayout ComputeProgressLayout(const LayoutRect& client, int32_t dpi);
