#pragma once
// The write-stamp registry: marks the guest data of a resource as possibly
// written by the game's CPU, so that the renderers look at its bytes again
// instead of trusting their host copy. Stamps are unique and strictly
// increasing across all resources.
#include <cstdint>

namespace gpu {

// Stamps the data of the resource header at the guest address (its Data word
// made a guest address). Address 0, or a header outside guest memory, does nothing.
void BumpWriteStamp(uint32_t header);
// The data address's last stamp; 0 when it was never stamped.
uint64_t GetWriteStamp(uint32_t data);

}  // namespace gpu
