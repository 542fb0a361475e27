// The content hash over the guest space itself.
#include "gpu/guest_hash.h"
#include "kernel/memory.h"

namespace gpu {

uint64_t HashGuestRange(uint32_t address, uint32_t size) { return HashRange(kernel::GuestBase + address, size); }

}  // namespace gpu
