/*
 * Carries out memory, 64-bit arithmetic, interlocked and list operations on guest addresses. The
 * writing operations get every range they need from Span before changing a byte, so a false result
 * leaves guest memory as it was. The comparisons instead return the bytes that matched before a
 * difference or the end of guest memory. Interlocked operations are host atomics on the guest
 * word, while the list operations share one mutex and are atomic only among themselves.
 */
#include "kernel/rtl_memory.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kernel::rtl {

namespace {

// Bytes from `address` to the end of its guest page.
uint32_t ToPageEnd(uint32_t address) { return kGuestPageSize - (address & (kGuestPageSize - 1)); }

// The i32 at a guest address as a host atomic target. The guest's lock-prefixed
// operations work on any alignment, and so do the host's on x86-64.
int32_t* Word(const GuestAccess& guest, uint32_t address) {
  return reinterpret_cast<int32_t*>(guest.Span(address, 4));
}

std::mutex& SListMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool ZeroMemory(const GuestAccess& guest, uint32_t destination, uint32_t length) {
  return FillMemory(guest, destination, length, 0);
}

bool FillMemory(const GuestAccess& guest, uint32_t destination, uint32_t length, uint8_t fill) {
  if (length == 0) return true;
  uint8_t* p = guest.Span(destination, length);
  if (!p) return false;
  std::memset(p, fill, length);
  return true;
}

bool FillMemoryUlong(const GuestAccess& guest, uint32_t destination, uint32_t length, uint32_t pattern) {
  // Whole 4-byte slots only: a length of 10 fills 8 bytes and leaves the last two alone.
  const uint32_t slots = length / 4;
  if (slots == 0) return true;
  uint8_t* p = guest.Span(destination, slots * 4);
  if (!p) return false;
  for (uint32_t i = 0; i < slots; ++i) std::memcpy(p + 4 * i, &pattern, 4);
  return true;
}

bool MoveMemory(const GuestAccess& guest, uint32_t destination, uint32_t source, uint32_t length) {
  if (length == 0) return true;
  uint8_t* to = guest.Span(destination, length);
  const uint8_t* from = guest.Span(source, length);
  if (!to || !from) return false;
  // The two ranges may overlap, which memcpy would not allow.
  std::memmove(to, from, length);
  return true;
}

uint32_t CompareMemory(const GuestAccess& guest, uint32_t first, uint32_t second, uint32_t length) {
  uint32_t done = 0;
  // Page by page of whichever block reaches its page end first, so that a
  // block running into memory the guest does not have ends the count there.
  while (done < length) {
    if (uint64_t(first) + done > 0xFFFFFFFFull || uint64_t(second) + done > 0xFFFFFFFFull) break;
    const uint32_t a = first + done, b = second + done;
    // With blocks at 0x1FF0 and 0x3F00 and a length of 0x200, the chunks are 0x10, 0xF0 and 0x100
    // bytes.
    const uint32_t chunk = std::min({length - done, ToPageEnd(a), ToPageEnd(b)});
    const uint8_t* pa = guest.Span(a, chunk);
    const uint8_t* pb = guest.Span(b, chunk);
    if (!pa || !pb) break;
    const uint8_t* mismatch = std::mismatch(pa, pa + chunk, pb).first;
    done += uint32_t(mismatch - pa);
    if (mismatch != pa + chunk) break;
  }
  return done;
}

uint32_t CompareMemoryUlong(const GuestAccess& guest, uint32_t source, uint32_t length, uint32_t pattern) {
  const uint32_t slots = length / 4;
  uint32_t k = 0;
  // The + 3 keeps a slot's last byte below 4 GB too, so the 32-bit address in the loop never
  // wraps.
  for (; k < slots && uint64_t(source) + 4 * uint64_t(k) + 3 <= 0xFFFFFFFFull; ++k) {
    uint32_t value;
    if (!LoadGuest(guest, source + 4 * k, value) || value != pattern) break;
  }
  return 4 * k;
}

int64_t ExtendedIntegerMultiply(int64_t multiplicand, int32_t multiplier) {
  // Multiplied unsigned because signed overflow is undefined; the multiplier is sign-extended
  // first, so 5 times -3 still wraps to -15.
  return int64_t(uint64_t(multiplicand) * uint64_t(int64_t(multiplier)));
}

uint64_t ExtendedLargeIntegerDivide(uint64_t dividend, uint32_t divisor, uint32_t& remainder) {
  if (divisor == 0) {
    remainder = 0;
    return 0;
  }
  remainder = uint32_t(dividend % divisor);
  return dividend / divisor;
}

// Divides by multiplying: the high 64 bits of magnitude times magic, shifted right. With magic
// 0xAAAAAAAAAAAAAAAB and shift 1 (a division by 3), -7 gives 7, then 4, then 2, and returns -2:
// rounding is toward zero.
int64_t ExtendedMagicDivide(int64_t dividend, uint64_t magic, uint8_t shift) {
  const bool negative = dividend < 0;
  // Negated as unsigned, so that the lowest int64_t, which has no positive counterpart, gives
  // 2^63.
  const uint64_t magnitude = negative ? 0 - uint64_t(dividend) : uint64_t(dividend);
  const unsigned __int128 product = static_cast<unsigned __int128>(magnitude) * magic;
  const uint64_t q = uint64_t(product >> 64) >> (shift % 64);
  return int64_t(negative ? 0 - q : q);
}

bool InterlockedExchangeAdd(const GuestAccess& guest, uint32_t address, int32_t addend, int32_t& old) {
  int32_t* word = Word(guest, address);
  if (!word) return false;
  old = __atomic_fetch_add(word, addend, __ATOMIC_SEQ_CST);
  return true;
}

bool InterlockedExchange(const GuestAccess& guest, uint32_t address, int32_t value, int32_t& old) {
  int32_t* word = Word(guest, address);
  if (!word) return false;
  old = __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
  return true;
}

bool InterlockedCompareExchange(const GuestAccess& guest, uint32_t address, int32_t exchange, int32_t comparand,
                                int32_t& old) {
  int32_t* word = Word(guest, address);
  if (!word) return false;
  // On a match the builtin leaves `old` alone, so it must already hold the comparand, which then
  // equals the word's former value.
  old = comparand;
  // On a mismatch the builtin stores the current value into `old`.
  __atomic_compare_exchange_n(word, &old, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return true;
}

bool PushEntrySList(const GuestAccess& guest, uint32_t header, uint32_t entry, uint32_t& previous_first) {
  std::lock_guard lock(SListMutex());
  SListHeader h;
  // Both the header and the entry's link word are checked before the first store, so a failed push
  // leaves the list unchanged.
  if (!LoadGuest(guest, header, h) || !guest.Span(entry, 4)) return false;
  StoreGuest(guest, entry, h.next);
  previous_first = h.next;
  h.next = entry;
  ++h.depth;
  ++h.sequence;
  StoreGuest(guest, header, h);
  return true;
}

bool PopEntrySList(const GuestAccess& guest, uint32_t header, uint32_t& first) {
  std::lock_guard lock(SListMutex());
  SListHeader h;
  if (!LoadGuest(guest, header, h)) return false;
  first = h.next;
  // An empty list is a success with `first` 0; its header, sequence included, is not written.
  if (first == 0) return true;
  uint32_t next;
  if (!LoadGuest(guest, first, next)) return false;
  h.next = next;
  --h.depth;
  ++h.sequence;
  StoreGuest(guest, header, h);
  return true;
}

bool FlushSList(const GuestAccess& guest, uint32_t header, uint32_t& first) {
  std::lock_guard lock(SListMutex());
  SListHeader h;
  if (!LoadGuest(guest, header, h)) return false;
  first = h.next;
  // Only the header is cleared: the entries stay linked to each other, and the caller walks them
  // from `first`. Unlike push and pop, this leaves the sequence as it was.
  h.next = 0;
  h.depth = 0;
  StoreGuest(guest, header, h);
  return true;
}

}  // namespace kernel::rtl
