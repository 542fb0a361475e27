#pragma once
// Stand-ins for the front end's neighbours that the device overrides call
// and that are not in the program yet: the push-buffer walker and the target
// setter. Each keeps the interface its owner will provide;
// front_end_standins.cpp goes when they land.
#include <cstdint>

namespace gpu {

// Walks the guest push buffer from where the walk stopped up to `end`.
void WalkPushBuffer(uint32_t end);
// Where the next walk starts.
void SetWalkPosition(uint32_t address);
// How many words were written to each NV2A method (index = method / 4).
const uint32_t* MethodCounters();
// Binds a colour target and a depth surface by their guest headers.
void SetRenderTargetCore(uint32_t target, uint32_t depth);

}  // namespace gpu
