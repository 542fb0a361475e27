#pragma once
// The game's field of view scaled by the `fov` setting (degrees; 80 is the
// game's own), in single precision and capped at 160.
#include <cstdint>

// The new value, or `value` itself when it stays (fov 80, or not above 1.0).
float ScaleFieldOfView(float value, int32_t fov);
