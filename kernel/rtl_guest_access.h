#pragma once
// How the runtime-library exports reach guest memory.
//
// The Rtl exports take guest addresses and lengths straight from the game,
// and a wild one must become a status (or no effect), never a host fault or a
// write outside what the game owns. Their logic is written against this
// small interface so that it runs natively under the sanitizers with a few
// host buffers standing in for the guest space; the program binds it to the
// real space (kernel/rtl_guest_space.h).
#include <cstdint>
#include <cstring>
#include <string>

namespace kernel {

constexpr uint32_t kGuestPageSize = 0x1000;

class GuestAccess {
 public:
  virtual ~GuestAccess() = default;
  // Host address of [address, address + size) when every byte of it is guest
  // memory, else null. Address 0, size 0 and ranges past 4 GB are never valid.
  virtual uint8_t* Span(uint32_t address, uint32_t size) const = 0;
  // Zero-filled pool blocks (0 when none fits) and their release.
  virtual uint32_t AllocatePool(uint32_t size, uint32_t alignment) const = 0;
  virtual void FreePool(uint32_t address) const = 0;
  // Take and let go of the lock that every free of guest memory takes, for a
  // check and the reads or writes it allows made as one step while other
  // threads may free the memory. Nothing by default: memory nobody frees.
  virtual void HoldMemory() const {}
  virtual void ReleaseMemory() const {}
};

// A range the caller may touch: an empty one always, else Span's answer.
inline bool IsRangeValid(const GuestAccess& guest, uint32_t address, uint32_t size) {
  return size == 0 || guest.Span(address, size) != nullptr;
}

template <typename T>
bool LoadGuest(const GuestAccess& guest, uint32_t address, T& out) {
  const uint8_t* p = guest.Span(address, sizeof(T));
  if (!p) return false;
  std::memcpy(&out, p, sizeof(T));
  return true;
}

template <typename T>
bool StoreGuest(const GuestAccess& guest, uint32_t address, const T& value) {
  uint8_t* p = guest.Span(address, sizeof(T));
  if (!p) return false;
  std::memcpy(p, &value, sizeof(T));
  return true;
}

// Bytes readable from `address` onwards, up to `max`: the run ends at the
// first byte that is not guest memory (one test per page).
uint32_t ReadableRun(const GuestAccess& guest, uint32_t address, uint32_t max);

// A zero-terminated guest text of `unit` bytes per character (1 or 2): the
// number of characters before its terminator, looking at most `max_units`
// characters. `terminated` tells whether the terminator was found; the count
// also ends at memory the guest does not have.
uint32_t GuestTextUnits(const GuestAccess& guest, uint32_t address, uint32_t unit, uint32_t max_units,
                        bool& terminated);

// At most `max` bytes of a zero-terminated guest text; "" for address 0 or
// unreadable memory, and the text ends where the guest's memory does.
std::string ReadGuestText(const GuestAccess& guest, uint32_t address, uint32_t max);

// The guest's ANSI_STRING and UNICODE_STRING records: lengths in bytes.
struct CountedString {
  uint16_t length;
  uint16_t maximum_length;
  uint32_t buffer;
};
static_assert(sizeof(CountedString) == 8, "guest ANSI_STRING / UNICODE_STRING");

}  // namespace kernel
