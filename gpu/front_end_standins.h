#pragma once
// Stand-in for the front end's neighbour that the device overrides call and
// that is not in the program yet: the target setter. It keeps the interface
// its owner will provide; front_end_standins.cpp goes when it lands.
#include <cstdint>

namespace gpu {

// Binds a colour target and a depth surface by their guest headers.
void SetRenderTargetCore(uint32_t target, uint32_t depth);

}  // namespace gpu
