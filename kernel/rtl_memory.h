#pragma once
// The runtime library's memory-block, 64-bit arithmetic, interlocked and
// lock-free list operations on guest memory, behind the exports of
// kernel/rtl_memory_exports.cpp and kernel/rtl_interlocked_exports.cpp.
//
// A range that is not wholly guest memory is never touched: the block
// operations then do nothing and answer false, the comparisons stop where the
// guest's memory does, and the interlocked and list operations answer false
// so that the export can stop the game as the console would.
#include <cstdint>

#include "kernel/rtl_guest_access.h"

namespace kernel::rtl {

// Block operations; false (and nothing written) when a range is not guest
// memory. Length 0 always succeeds.
bool ZeroMemory(const GuestAccess& guest, uint32_t destination, uint32_t length);
bool FillMemory(const GuestAccess& guest, uint32_t destination, uint32_t length, uint8_t fill);
// Stores the pattern in every 4-byte slot that lies wholly inside length; a
// remainder of 1 to 3 bytes is left alone.
bool FillMemoryUlong(const GuestAccess& guest, uint32_t destination, uint32_t length, uint32_t pattern);
// Overlap-safe.
bool MoveMemory(const GuestAccess& guest, uint32_t destination, uint32_t source, uint32_t length);

// Number of leading equal bytes (length when all are). The count also stops
// at the first byte of either block that is not guest memory.
uint32_t CompareMemory(const GuestAccess& guest, uint32_t first, uint32_t second, uint32_t length);
// Bytes that match the pattern in whole u32 steps from the start: 4 × k for
// the first mismatching (or unreadable) u32 k, else length rounded down to 4.
uint32_t CompareMemoryUlong(const GuestAccess& guest, uint32_t source, uint32_t length, uint32_t pattern);

inline uint32_t UlongByteSwap(uint32_t value) { return __builtin_bswap32(value); }
inline uint16_t UshortByteSwap(uint16_t value) { return __builtin_bswap16(value); }

// Product modulo 2^64.
int64_t ExtendedIntegerMultiply(int64_t multiplicand, int32_t multiplier);
// Quotient and remainder; a divisor of 0 gives 0 and 0.
uint64_t ExtendedLargeIntegerDivide(uint64_t dividend, uint32_t divisor, uint32_t& remainder);
// The high 64 bits of |dividend| × magic (a 128-bit product), shifted right by
// shift mod 64, negated for a negative dividend.
int64_t ExtendedMagicDivide(int64_t dividend, uint64_t magic, uint8_t shift);

// Sequentially consistent read-modify-write of the i32 at a guest address
// (also when it is not aligned); `old` receives the value before. False when
// the word is not guest memory.
bool InterlockedExchangeAdd(const GuestAccess& guest, uint32_t address, int32_t addend, int32_t& old);
bool InterlockedExchange(const GuestAccess& guest, uint32_t address, int32_t value, int32_t& old);
bool InterlockedCompareExchange(const GuestAccess& guest, uint32_t address, int32_t exchange, int32_t comparand,
                                int32_t& old);

// The guest's SLIST_HEADER: u32 first entry, u16 depth, u16 sequence. The
// three list operations are atomic with respect to one another (one
// process-wide mutex). False, with nothing changed, when the header or an
// entry they would touch is not guest memory.
struct SListHeader {
  uint32_t next;
  uint16_t depth;
  uint16_t sequence;
};
static_assert(sizeof(SListHeader) == 8, "guest SLIST_HEADER");

bool PushEntrySList(const GuestAccess& guest, uint32_t header, uint32_t entry, uint32_t& previous_first);
bool PopEntrySList(const GuestAccess& guest, uint32_t header, uint32_t& first);
bool FlushSList(const GuestAccess& guest, uint32_t header, uint32_t& first);

}  // namespace kernel::rtl
