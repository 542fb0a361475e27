/*
 * Binds the runtime library's logic to the program's real guest memory. One shared object answers
 * Span through the guest range check and hands pool and lock requests to the kernel; the string
 * helpers pass that object on, so their callers need only guest addresses.
 */
#include "kernel/rtl_guest_space.h"

#include "kernel/guest_check.h"
#include "kernel/guest_format.h"
#include "kernel/memory.h"
#include "kernel/memory_state.h"
#include "kernel/rtl_strings.h"

namespace kernel {

namespace {

class ProgramGuestSpace final : public GuestAccess {
 public:
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    return IsGuestRangeValid(address, size) ? GuestBase + address : nullptr;
  }
  uint32_t AllocatePool(uint32_t size, uint32_t alignment) const override {
    // The qualified name matters: a plain AllocatePool would find this member and call it again
    // without end.
    return kernel::AllocatePool(size, alignment);
  }
  void FreePool(uint32_t address) const override { kernel::FreePool(address); }
  // A shared hold: several readers or writers may be inside together, and each hold needs its own
  // release.
  void HoldMemory() const override { MemoryLock().lock_shared(); }
  void ReleaseMemory() const override { MemoryLock().unlock_shared(); }
};

}  // namespace

const GuestAccess& GuestSpace() {
  static const ProgramGuestSpace space;
  return space;
}

int32_t CompareGuestStrings(uint32_t first, uint32_t second, bool case_insensitive) {
  return rtl::CompareStrings(GuestSpace(), first, second, case_insensitive);
}

int32_t CompareGuestUnicodeStrings(uint32_t first, uint32_t second, bool case_insensitive) {
  return rtl::CompareUnicodeStrings(GuestSpace(), first, second, case_insensitive);
}

void FormatGuestString(std::string& out, uint32_t format_address, uint32_t arguments, bool trim) {
  FormatGuestText(GuestSpace(), out, format_address, arguments, trim);
}

}  // namespace kernel
