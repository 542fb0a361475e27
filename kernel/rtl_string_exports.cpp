// The runtime library's string, character, conversion and status-code
// exports. A record, buffer or output pointer that is not guest memory gets
// 0xC000000D from the exports that answer a status and is left alone by the
// others; nothing is ever written outside the guest's memory.
#include "kernel/rtl_guest_space.h"
#include "kernel/rtl_status.h"
#include "kernel/rtl_strings.h"
#include "kernel/thunk.h"

namespace kernel {
namespace {

// --- Counted strings ---------------------------------------------------------

void RtlInitAnsiString(uint32_t destination_string, uint32_t source_string) {
  // The text is not copied. The record points at the game's own characters, so those must outlive
  // it, and the record must not be handed to RtlFreeAnsiString.
  rtl::InitAnsiString(GuestSpace(), destination_string, source_string);
}
KERNEL_EXPORT(289, RtlInitAnsiString);

void RtlInitUnicodeString(uint32_t destination_string, uint32_t source_string) {
  // As for the 8-bit form, the record borrows the text; its lengths count bytes, so three
  // characters give a Length of 6.
  rtl::InitUnicodeString(GuestSpace(), destination_string, source_string);
}
KERNEL_EXPORT(290, RtlInitUnicodeString);

// There is no status to return, so a source longer than the destination's MaximumLength is cut
// short silently. The game can tell only from the destination's Length.
void RtlCopyString(uint32_t destination_string, uint32_t source_string) {
  rtl::CopyString(GuestSpace(), destination_string, source_string, false);
}
KERNEL_EXPORT(272, RtlCopyString);

void RtlCopyUnicodeString(uint32_t destination_string, uint32_t source_string) {
  // Kept apart from the 8-bit copy because the cut must fall on a whole 16-bit unit and the
  // terminator takes two bytes.
  rtl::CopyUnicodeString(GuestSpace(), destination_string, source_string);
}
KERNEL_EXPORT(273, RtlCopyUnicodeString);

void RtlUpperString(uint32_t destination_string, uint32_t source_string) {
  // The same copy as RtlCopyString, with the flag that upcases the copied bytes; the source keeps
  // its case unless the two share a buffer.
  rtl::CopyString(GuestSpace(), destination_string, source_string, true);
}
KERNEL_EXPORT(317, RtlUpperString);

uint32_t RtlUpcaseUnicodeString(uint32_t destination_string, uint32_t source_string, bool allocate) {
  // The last argument picks the direction, true for upper case. With `allocate` the result goes
  // into a new pool buffer that replaces the destination's Buffer, and the game must later free
  // it.
  return rtl::ChangeCaseUnicodeString(GuestSpace(), destination_string, source_string, allocate, true);
}
KERNEL_EXPORT(314, RtlUpcaseUnicodeString);

uint32_t RtlDowncaseUnicodeString(uint32_t destination_string, uint32_t source_string, bool allocate) {
  // Shares its checks, allocation and statuses with the upcase export; only the final flag
  // differs.
  return rtl::ChangeCaseUnicodeString(GuestSpace(), destination_string, source_string, allocate, false);
}
KERNEL_EXPORT(276, RtlDowncaseUnicodeString);

// TRUE, or FALSE when the text is unreadable, too long for a counted string
// or the pool has no room.
bool RtlCreateUnicodeString(uint32_t destination_string, uint32_t source_string) {
  // On success the record owns a pool copy of the text, which the game gives back through
  // RtlFreeUnicodeString.
  return rtl::CreateUnicodeString(GuestSpace(), destination_string, source_string);
}
KERNEL_EXPORT(274, RtlCreateUnicodeString);

// Freeing also zeroes the record, so a second call on the same record finds no buffer and frees
// nothing.
void RtlFreeUnicodeString(uint32_t unicode_string) { rtl::FreeString(GuestSpace(), unicode_string); }
KERNEL_EXPORT(287, RtlFreeUnicodeString);

// The character size plays no part in freeing, so both kinds of record go through the same
// function.
void RtlFreeAnsiString(uint32_t ansi_string) { rtl::FreeString(GuestSpace(), ansi_string); }
KERNEL_EXPORT(286, RtlFreeAnsiString);

uint32_t RtlAnsiStringToUnicodeString(uint32_t destination_string, uint32_t source_string, bool allocate) {
  // Without `allocate`, the destination needs two bytes of room for each source byte, or the
  // answer is the buffer-too-small status.
  return rtl::AnsiStringToUnicodeString(GuestSpace(), destination_string, source_string, allocate);
}
KERNEL_EXPORT(260, RtlAnsiStringToUnicodeString);

uint32_t RtlUnicodeStringToAnsiString(uint32_t destination_string, uint32_t source_string, bool allocate) {
  // Each 16-bit unit becomes one byte, so a destination of half the source's Length is enough; a
  // terminator is added only where there is a spare byte.
  return rtl::UnicodeStringToAnsiString(GuestSpace(), destination_string, source_string, allocate);
}
KERNEL_EXPORT(308, RtlUnicodeStringToAnsiString);

uint32_t RtlAppendStringToString(uint32_t destination, uint32_t source) {
  // Appends only when the whole source fits, never a part of it, and writes no terminator after
  // the result.
  return rtl::AppendStringToString(GuestSpace(), destination, source);
}
KERNEL_EXPORT(261, RtlAppendStringToString);

// Lengths are in bytes for both record kinds, so the same append serves.
uint32_t RtlAppendUnicodeStringToString(uint32_t destination, uint32_t source) {
  return rtl::AppendStringToString(GuestSpace(), destination, source);
}
KERNEL_EXPORT(262, RtlAppendUnicodeStringToString);

uint32_t RtlAppendUnicodeToString(uint32_t destination, uint32_t source) {
  // Here `source` is the address of bare zero-terminated text, not of a record. A null source
  // succeeds and changes nothing.
  return rtl::AppendUnicodeToString(GuestSpace(), destination, source);
}
KERNEL_EXPORT(263, RtlAppendUnicodeToString);

// --- Comparison and characters ---------------------------------------------

int32_t RtlCompareString(uint32_t string1, uint32_t string2, bool case_insensitive) {
  // The sign gives the order and 0 means equal. A record that can't be read compares as an empty
  // string, because this export has no status to answer with.
  return rtl::CompareStrings(GuestSpace(), string1, string2, case_insensitive);
}
KERNEL_EXPORT(270, RtlCompareString);

bool RtlEqualString(uint32_t string1, uint32_t string2, bool case_insensitive) {
  // Unlike RtlCompareString, a record that can't be read makes the answer false, even when both
  // are unreadable.
  return rtl::EqualStrings(GuestSpace(), string1, string2, case_insensitive);
}
KERNEL_EXPORT(279, RtlEqualString);

int32_t RtlCompareUnicodeString(uint32_t string1, uint32_t string2, bool case_insensitive) {
  // Units are compared by their numeric value, after upcasing when case is ignored, and not by any
  // language's sorting order.
  return rtl::CompareUnicodeStrings(GuestSpace(), string1, string2, case_insensitive);
}
KERNEL_EXPORT(271, RtlCompareUnicodeString);

bool RtlEqualUnicodeString(uint32_t string1, uint32_t string2, bool case_insensitive) {
  return rtl::EqualUnicodeStrings(GuestSpace(), string1, string2, case_insensitive);
}
KERNEL_EXPORT(280, RtlEqualUnicodeString);

uint8_t RtlUpperChar(uint8_t character) { return rtl::UpperChar(character); }
KERNEL_EXPORT(316, RtlUpperChar);

uint8_t RtlLowerChar(uint8_t character) { return rtl::LowerChar(character); }
KERNEL_EXPORT(296, RtlLowerChar);

uint16_t RtlUpcaseUnicodeChar(uint16_t source_character) { return rtl::UpcaseUnit(source_character); }
KERNEL_EXPORT(313, RtlUpcaseUnicodeChar);

uint16_t RtlDowncaseUnicodeChar(uint16_t source_character) { return rtl::DowncaseUnit(source_character); }
KERNEL_EXPORT(275, RtlDowncaseUnicodeChar);

// --- 8-bit and 16-bit text ---------------------------------------------------

uint32_t RtlMultiByteToUnicodeN(uint32_t unicode_string, uint32_t max_bytes_in_unicode_string,
                                uint32_t bytes_in_unicode_string, uint32_t multi_byte_string,
                                uint32_t bytes_in_multi_byte_string) {
  // The capacity and the count written back are in bytes, not characters. With a capacity of 6,
  // five input bytes yield three units, a count of 6 and still success.
  return rtl::MultiByteToUnicodeN(GuestSpace(), unicode_string, max_bytes_in_unicode_string, bytes_in_unicode_string,
                                  multi_byte_string, bytes_in_multi_byte_string);
}
KERNEL_EXPORT(299, RtlMultiByteToUnicodeN);

uint32_t RtlUnicodeToMultiByteN(uint32_t multi_byte_string, uint32_t max_bytes_in_multi_byte_string,
                                uint32_t bytes_in_multi_byte_string, uint32_t unicode_string,
                                uint32_t bytes_in_unicode_string) {
  // The final false keeps the case; the upcasing export below makes the same call with true.
  return rtl::UnicodeToMultiByteN(GuestSpace(), multi_byte_string, max_bytes_in_multi_byte_string,
                                  bytes_in_multi_byte_string, unicode_string, bytes_in_unicode_string, false);
}
KERNEL_EXPORT(310, RtlUnicodeToMultiByteN);

uint32_t RtlUpcaseUnicodeToMultiByteN(uint32_t multi_byte_string, uint32_t max_bytes_in_multi_byte_string,
                                      uint32_t bytes_in_multi_byte_string, uint32_t unicode_string,
                                      uint32_t bytes_in_unicode_string) {
  return rtl::UnicodeToMultiByteN(GuestSpace(), multi_byte_string, max_bytes_in_multi_byte_string,
                                  bytes_in_multi_byte_string, unicode_string, bytes_in_unicode_string, true);
}
KERNEL_EXPORT(315, RtlUpcaseUnicodeToMultiByteN);

uint32_t RtlMultiByteToUnicodeSize(uint32_t bytes_in_unicode_string, uint32_t multi_byte_string,
                                   uint32_t bytes_in_multi_byte_string) {
  // The answer comes from the input length alone; the text at `multi_byte_string` is not read, so
  // a bad pointer there goes unnoticed.
  return rtl::MultiByteToUnicodeSize(GuestSpace(), bytes_in_unicode_string, multi_byte_string,
                                     bytes_in_multi_byte_string);
}
KERNEL_EXPORT(300, RtlMultiByteToUnicodeSize);

uint32_t RtlUnicodeToMultiByteSize(uint32_t bytes_in_multi_byte_string, uint32_t unicode_string,
                                   uint32_t bytes_in_unicode_string) {
  // Two bytes of input count as one byte of output, and an odd last byte is dropped: 7 gives 3.
  return rtl::UnicodeToMultiByteSize(GuestSpace(), bytes_in_multi_byte_string, unicode_string,
                                     bytes_in_unicode_string);
}
KERNEL_EXPORT(311, RtlUnicodeToMultiByteSize);

// --- Integers and status codes -----------------------------------------------

uint32_t RtlCharToInteger(uint32_t string, uint32_t base, uint32_t value) {
  // `string` is the address of zero-terminated 8-bit text, and `value` is where the 32-bit result
  // goes.
  return rtl::CharToInteger(GuestSpace(), string, base, value);
}
KERNEL_EXPORT(267, RtlCharToInteger);

uint32_t RtlUnicodeStringToInteger(uint32_t string, uint32_t base, uint32_t value) {
  // Here `string` is the address of a counted record, so its Length bounds the parse instead of a
  // terminator.
  return rtl::UnicodeStringToInteger(GuestSpace(), string, base, value);
}
KERNEL_EXPORT(309, RtlUnicodeStringToInteger);

uint32_t RtlIntegerToChar(uint32_t value, uint32_t base, uint32_t output_length, uint32_t string) {
  // The length is the room in bytes at `string`; a result that fills it exactly is stored without
  // a terminator.
  return rtl::IntegerToChar(GuestSpace(), value, base, output_length, string);
}
KERNEL_EXPORT(292, RtlIntegerToChar);

uint32_t RtlIntegerToUnicodeString(uint32_t value, uint32_t base, uint32_t string) {
  return rtl::IntegerToUnicodeString(GuestSpace(), value, base, string);
}
KERNEL_EXPORT(293, RtlIntegerToUnicodeString);

// For example 0xC0000034 is in the table and gives 2, while a failure code that is not listed
// gives 317.
uint32_t RtlNtStatusToDosError(uint32_t status) { return NtStatusToDosError(status); }
KERNEL_EXPORT(301, RtlNtStatusToDosError);

}  // namespace
}  // namespace kernel
