// The content hash over guest memory as the graphics code reads it: a range
// that is not all guest memory is never read.
#include "gpu/guest_hash.h"
#include "gpu/guest_memory.h"

namespace gpu {

uint64_t HashGuestRange(uint32_t address, uint32_t size) {
  const GuestMemoryHold hold;
  const uint8_t* bytes = GuestSpan(address, size);
  return bytes ? HashRange(bytes, size) : 0;
}

}  // namespace gpu
