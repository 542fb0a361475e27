#pragma once
// The PC's gamepads as the guest's four controller ports, through SDL3: up to
// four open gamepads in fixed slots (slot = port), plug and unplug followed
// whenever a read pumps SDL's events. The only place that touches SDL.
#include <cstdint>

#include "input/pad_state.h"

// Starts SDL's gamepad support and opens the pads already present. A later
// call after a successful start returns at once; after a failed one it tries
// again.
void InitInput();

// Fills `out` for port 0 to 3 (all zero for an empty or unknown port), then
// hands it to the title's pad hook. Returns `out`.
PadState* ReadPadState(PadState* out, uint32_t port);

// left: the low-frequency (large) motor, right: the high-frequency (small)
// one, 0 to 65535. The title's rumble hook sees and may change both first.
void SetPadRumble(uint32_t port, uint16_t left, uint16_t right);

// The face buttons held on any open pad, as these bits.
uint32_t GetHeldPadButtons();
inline constexpr uint32_t PadButtonA = 0x1000;  // south
inline constexpr uint32_t PadButtonB = 0x2000;  // east
inline constexpr uint32_t PadButtonX = 0x4000;  // west
inline constexpr uint32_t PadButtonY = 0x8000;  // north
