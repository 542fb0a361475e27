#pragma once
// The guest's rectangle copy between two textures or surfaces, done on guest
// memory: for a source that exists only there (no host target holds it).
#include <cstdint>

#include "gpu/surface_ref.h"

namespace gpu {

// Copies `count` rectangles (16-byte guest entries {left, top, right, bottom},
// right and bottom exclusive; address or count 0: the whole source) to the
// destination points (8-byte entries {x, y}; address 0: each rectangle's own
// corner). Only the header address of each reference is read. False when
// either side cannot be described, the formats are not compatible, or a list
// or texture lies outside guest memory; nothing outside the two textures is
// written. The copy holds guest memory a bounded piece at a time, each piece
// checking both textures and the lists again before it touches them, since
// another guest thread may free either at any moment: memory freed before a
// piece is never written, and a free waits for a piece, not the whole copy
// (which then stops, false). Stamps the destination's data on success.
bool CopyRectsOnCpu(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count,
                    uint32_t rects, uint32_t points);

}  // namespace gpu
