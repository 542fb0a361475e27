#pragma once
// The state of one controller port as it crosses from the gamepad code to the
// title's pad hook and to the XAPI overrides. Bytes 2 to 19 are exactly the
// guest's gamepad block, copied unchanged into guest memory; byte 1 stays 0
// so that two records compare equal whole.
#include <cstddef>
#include <cstdint>

struct PadState {
  uint8_t connected;  // 1 when an open gamepad sits in the port's slot
  uint8_t reserved;   // always 0
  uint16_t buttons;   // d-pad up, down, left, right, start, back, left and right stick press (bits 0-7)
  uint8_t analog[8];  // A, B, X, Y, black, white, left trigger, right trigger
  int16_t thumb_lx;   // right positive
  int16_t thumb_ly;   // up positive
  int16_t thumb_rx;
  int16_t thumb_ry;
};

static_assert(sizeof(PadState) == 20);
static_assert(offsetof(PadState, buttons) == 2);
static_assert(offsetof(PadState, analog) == 4);
static_assert(offsetof(PadState, thumb_lx) == 12);
static_assert(offsetof(PadState, thumb_ly) == 14);
static_assert(offsetof(PadState, thumb_rx) == 16);
static_assert(offsetof(PadState, thumb_ry) == 18);
