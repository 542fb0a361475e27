// The program's graphics code reads the real guest space.
#include "gpu/guest_memory.h"
#include "kernel/rtl_guest_space.h"

namespace gpu {
namespace {

const bool bound = (BindGuestMemory(&kernel::GuestSpace()), true);

}  // namespace
}  // namespace gpu
