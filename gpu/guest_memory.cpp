/*
 * Keeps the one bound guest space in an atomic pointer, counts work done under a hold, and copies
 * guest ranges piece by piece. Binding publishes with release and GuestMemory loads with acquire,
 * so a thread that sees the new pointer also sees the object behind it.
 */
#include "gpu/guest_memory.h"

#include <algorithm>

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
std::atomic<uint64_t> work_under_hold{0}, work_checked{0};

}  // namespace

const kernel::GuestAccess& GuestMemory() { return *bound.load(std::memory_order_acquire); }

void NoteWorkOutsideHolds() {
  work_checked.fetch_add(1, std::memory_order_relaxed);
  if (guestHoldDepth != 0) work_under_hold.fetch_add(1, std::memory_order_relaxed);
}

uint64_t WorkUnderGuestHold() { return work_under_hold.load(std::memory_order_relaxed); }
uint64_t WorkChecked() { return work_checked.load(std::memory_order_relaxed); }

bool CopyGuestBytes(uint8_t* out, uint32_t address, uint64_t size) {
  if (uint64_t(address) + size > 0x100000000ull) return false;
  for (uint64_t done = 0; done < size; done += GuestHoldPieceBytes) {
    const uint64_t piece = std::min(GuestHoldPieceBytes, size - done);
    // The hold ends with each turn of the loop, so a free may come between two pieces; that is why
    // the span is looked up again for each one.
    const GuestMemoryHold hold;
    const uint8_t* bytes = GuestSpan(uint32_t(address + done), piece);
    if (!bytes) return false;
    std::memcpy(out + done, bytes, size_t(piece));
  }
  return true;
}

void BindGuestMemory(const kernel::GuestAccess* guest) {
  bound.store(guest ? guest : &no_guest, std::memory_order_release);
}

}  // namespace gpu
