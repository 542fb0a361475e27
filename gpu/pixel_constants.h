#pragma once
// The game's pixel-shader constants as the register-combiner factor words of
// the draw-state record, through the constant mapping of the bound pixel
// shader's definition.
#include <cstdint>

namespace gpu {

struct DrawState;

// The guest's A8R8G8B8 colour of four floats (x red, w alpha); each channel
// is clamped to 0..1 (a NaN counts as 0) and rounded.
uint32_t Float4ToColor(float x, float y, float z, float w);

// Writes the factor words fed by pixel constants first .. first + count - 1
// (only constants 0 to 7 feed them). Without a bound pixel shader nothing
// happens. The caller marks the register mirror dirty.
void MapPixelConstants(DrawState& state, uint32_t first, uint32_t count);

}  // namespace gpu
