#pragma once
// Pixels the game's processor wrote into a colour target, made ready for a
// renderer to draw over the target's host image: every colour format through
// the texture level copy, as a whole-surface replace, or, for a target whose
// guest copy was read back and not drawn into since, only the pixels the
// processor changed (opaque) on a transparent image for the renderer to
// blend over its own. The renderer only uploads the image and draws it over
// the target, then calls NoteContentTaken.
#include <cstdint>
#include <vector>

#include "gpu/draw_helpers.h"
#include "gpu/surface_ref.h"

namespace gpu {

struct CpuPixels {
  std::vector<uint8_t> bytes;  // B8G8R8A8 rows of `pitch` bytes
  uint32_t width = 0, height = 0, pitch = 0;
  uint8_t blend = 0;  // 1: draw over the target by the image's alpha; 0: replace it
};

// False (nothing to draw) for a depth target or format, a surface whose
// header cannot be described or describes an image beyond the devices'
// sides (a counted line), or pixels outside guest memory. The record is not
// changed: the pixels count as taken in only when the renderer, having drawn
// them, calls NoteContentTaken.
bool PrepareCpuPixels(const TargetRecord& record, const SurfaceRef& surface, CpuPixels& out);

}  // namespace gpu
