#include "gpu/guest_memory.h"

namespace gpu {
namespace {

class NoGuest final : public kernel::GuestAccess {
 public:
  uint8_t* Span(uint32_t, uint32_t) const override { return nullptr; }
  uint32_t AllocatePool(uint32_t, uint32_t) const override { return 0; }
  void FreePool(uint32_t) const override {}
};

const NoGuest no_guest;
std::atomic<const kernel::GuestAccess*> bound{&no_guest};

}  // namespace

const kernel::GuestAccess& GuestMemory() { return *bound.load(std::memory_order_acquire); }

void BindGuestMemory(const kernel::GuestAccess* guest) {
  bound.store(guest ? guest : &no_guest, std::memory_order_release);
}

}  // namespace gpu
