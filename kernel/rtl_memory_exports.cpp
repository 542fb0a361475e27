// The runtime library's memory-block, 64-bit arithmetic and stack-trace
// exports. A block that is not wholly guest memory is left alone (the game
// gets its usual result, and a warning line says what was skipped).
#include "host/log.h"
#include "kernel/rtl_guest_space.h"
#include "kernel/rtl_memory.h"
#include "kernel/thunk.h"

namespace kernel {
namespace {

// Takes the result of the block operation as its first argument, so the operation has already run
// or refused by the time this is entered; it can only report. The fill exports have no source
// block and pass 0 in that place of the warning.
void Skipped(bool done, const char* what, uint32_t destination, uint32_t source, uint32_t length) {
  if (!done)
    Log(LogWarning, "rtl: %s(%08X, %08X, %u) reaches memory the guest does not have, skipped", what, destination,
        source, length);
}

// --- Memory blocks ------------------------------------------------------------

void RtlZeroMemory(uint32_t destination, uint32_t length) {
  Skipped(rtl::ZeroMemory(GuestSpace(), destination, length), "RtlZeroMemory", destination, 0, length);
}
KERNEL_EXPORT(320, RtlZeroMemory);

void RtlFillMemory(uint32_t destination, uint32_t length, uint8_t fill) {
  Skipped(rtl::FillMemory(GuestSpace(), destination, length, fill), "RtlFillMemory", destination, 0, length);
}
KERNEL_EXPORT(284, RtlFillMemory);

void RtlFillMemoryUlong(uint32_t destination, uint32_t length, uint32_t pattern) {
  Skipped(rtl::FillMemoryUlong(GuestSpace(), destination, length, pattern), "RtlFillMemoryUlong", destination, 0,
          length);
}
KERNEL_EXPORT(285, RtlFillMemoryUlong);

void RtlMoveMemory(uint32_t destination, uint32_t source, uint32_t length) {
  // The move copes with overlapping blocks, so a game may shift data up or down within one buffer
  // through this export.
  Skipped(rtl::MoveMemory(GuestSpace(), destination, source, length), "RtlMoveMemory", destination, source, length);
}
KERNEL_EXPORT(298, RtlMoveMemory);

uint32_t RtlCompareMemory(uint32_t first, uint32_t second, uint32_t length) {
  // No warning here: a short count is an ordinary answer, and to the game unreadable memory looks
  // like a mismatch at that byte.
  return rtl::CompareMemory(GuestSpace(), first, second, length);
}
KERNEL_EXPORT(268, RtlCompareMemory);

uint32_t RtlCompareMemoryUlong(uint32_t source, uint32_t length, uint32_t pattern) {
  // For a length of 10 the best answer is 8, since the last 2 bytes make no whole u32; a mismatch
  // in the second u32 gives 4.
  return rtl::CompareMemoryUlong(GuestSpace(), source, length, pattern);
}
KERNEL_EXPORT(269, RtlCompareMemoryUlong);

// --- Byte order and 64-bit arithmetic ----------------------------------------

uint32_t RtlUlongByteSwap(uint32_t value) { return rtl::UlongByteSwap(value); }
KERNEL_EXPORT_FASTCALL(307, RtlUlongByteSwap);

uint16_t RtlUshortByteSwap(uint16_t value) { return rtl::UshortByteSwap(value); }
KERNEL_EXPORT_FASTCALL(318, RtlUshortByteSwap);

int64_t RtlExtendedIntegerMultiply(int64_t multiplicand, int32_t multiplier) {
  return rtl::ExtendedIntegerMultiply(multiplicand, multiplier);
}
KERNEL_EXPORT(281, RtlExtendedIntegerMultiply);

// A remainder pointer that is not guest memory gets nothing.
uint64_t RtlExtendedLargeIntegerDivide(uint64_t dividend, uint32_t divisor, uint32_t remainder_address) {
  uint32_t remainder;
  const uint64_t quotient = rtl::ExtendedLargeIntegerDivide(dividend, divisor, remainder);
  // The division fills `remainder` whatever the divisor, so this never stores an unset value.
  // Dividing 100 by 7 returns 14 and stores 2; a null pointer asks for the quotient alone.
  if (remainder_address) StoreGuest(GuestSpace(), remainder_address, remainder);
  return quotient;
}
KERNEL_EXPORT(282, RtlExtendedLargeIntegerDivide);

int64_t RtlExtendedMagicDivide(int64_t dividend, uint64_t magic_divisor, uint8_t shift_count) {
  // With dividend 100, magic 2^63 and shift 1, the high half of the product is 50 and the result
  // 25; a dividend of -100 gives -25.
  return rtl::ExtendedMagicDivide(dividend, magic_divisor, shift_count);
}
KERNEL_EXPORT(283, RtlExtendedMagicDivide);

// --- Stack traces ------------------------------------------------------------
// Translated code keeps no guest frame chain to walk, so every query answers
// "no frames".

void RtlGetCallersAddress(uint32_t callers_address, uint32_t callers_caller) {
  // Either pointer may be null on its own. The cast makes the stored zero 32 bits wide, the size
  // of a guest address.
  if (callers_address) StoreGuest(GuestSpace(), callers_address, uint32_t(0));
  if (callers_caller) StoreGuest(GuestSpace(), callers_caller, uint32_t(0));
}
KERNEL_EXPORT(288, RtlGetCallersAddress);

uint32_t RtlCaptureStackBackTrace(uint32_t frames_to_skip, uint32_t frames_to_capture, uint32_t back_trace,
                                  uint32_t back_trace_hash) {
  // The hash is cleared so that the game doesn't read an old value, while `back_trace` is left as
  // it was: the returned count of 0 says that no entry in it is valid.
  if (back_trace_hash) StoreGuest(GuestSpace(), back_trace_hash, uint32_t(0));
  return 0;
}
KERNEL_EXPORT(266, RtlCaptureStackBackTrace);

uint32_t RtlWalkFrameChain(uint32_t callers, uint32_t count, uint32_t flags) { return 0; }
KERNEL_EXPORT(319, RtlWalkFrameChain);

}  // namespace
}  // namespace kernel
