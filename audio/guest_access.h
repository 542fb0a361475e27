#pragma once
// audio::Guest seen through kernel::GuestAccess, the interface the effects
// (recognition, processing) and the effects-image loader reach guest memory
// through.
#include "audio/guest_memory.h"
#include "kernel/rtl_guest_access.h"

namespace audio {

class AudioGuestAccess final : public kernel::GuestAccess {
 public:
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (address == 0 || size == 0 || !InGuest(address, size) || !Readable(address, size)) return nullptr;
    return Guest.base + address;
  }
  uint32_t AllocatePool(uint32_t size, uint32_t alignment) const override {
    return Guest.allocate_pool ? Guest.allocate_pool(size, alignment) : 0;
  }
  // Effects-image blocks live for the rest of the run.
  void FreePool(uint32_t) const override {}
};

inline const kernel::GuestAccess& GuestAccess() {
  static const AudioGuestAccess access;
  return access;
}

}  // namespace audio
