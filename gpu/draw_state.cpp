/*
 * Defines the single shared draw-state record and its change marks; all start at zero, with both
 * tracking modes off.
 */
#include "gpu/draw_state.h"

namespace gpu {

DrawState CurrentDrawState;
MarkWord DirtyBlocks[2] = {};
uint8_t DirtyTracking = 0;
MarkWord DirtyStateBlocks[StateBlockWords] = {};
uint8_t StateTracking = 0;
uint8_t StateWriteCheck = 0;
uint64_t UnmarkedStateWrites = 0;

DrawState* GetCurrentDrawState() { return &CurrentDrawState; }

}  // namespace gpu
