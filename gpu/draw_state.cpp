#include "gpu/draw_state.h"

#include <algorithm>

namespace gpu {

DrawState CurrentDrawState;
uint64_t DirtyBlocks[2] = {};
uint8_t DirtyTracking = 0;
uint64_t DirtyStateBlocks[StateBlockWords] = {};
uint8_t StateTracking = 0;

DrawState* GetCurrentDrawState() { return &CurrentDrawState; }

void MarkRegisterWrite(DrawState& state, uint32_t method, uint32_t value) {
  method &= 0x1FFC;
  state.kelvin[method / 4] = value;
  DirtyBlocks[method >> 12] |= uint64_t{1} << ((method >> 6) & 63);
}

void MarkStateWrite(const DrawState& state, const void* field, size_t size) {
  if (size == 0) return;
  const size_t from = size_t(static_cast<const uint8_t*>(field) - reinterpret_cast<const uint8_t*>(&state));
  const size_t to = std::min(from + size, sizeof(DrawState)) - 1;
  if (from >= sizeof(DrawState)) return;
  for (size_t block = from / 64; block <= to / 64; ++block) {
    if (block < sizeof(DrawState::kelvin) / 64)
      DirtyBlocks[block / 64] |= uint64_t{1} << (block % 64);
    else
      DirtyStateBlocks[block / 64] |= uint64_t{1} << (block % 64);
  }
}

}  // namespace gpu
