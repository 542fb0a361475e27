#pragma once
// The runtime library's counted strings, characters, text/integer conversions
// and 8-bit/16-bit text conversions on guest memory, behind the exports of
// kernel/rtl_string_exports.cpp.
//
// Character model: 8-bit text is Latin-1 (a byte becomes the 16-bit unit of
// the same value, a unit above 255 becomes "?"), and case mapping changes only
// the ASCII letters.
//
// Every record, buffer and output pointer is checked before anything is
// written: an export that answers a status answers 0xC000000D for one that is
// not guest memory and writes nothing; the others then do nothing.
#include <cstdint>
#include <string>

#include "kernel/rtl_guest_access.h"

namespace kernel::rtl {

constexpr uint32_t kStatusSuccess = 0x00000000;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;

// Characters.
inline uint8_t UpperChar(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; }
inline uint8_t LowerChar(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }
inline uint16_t UpcaseUnit(uint16_t u) { return u < 128 ? UpperChar(uint8_t(u)) : u; }
inline uint16_t DowncaseUnit(uint16_t u) { return u < 128 ? LowerChar(uint8_t(u)) : u; }
inline uint8_t UnitToByte(uint16_t u) { return u < 256 ? uint8_t(u) : uint8_t('?'); }

// Initialisation: Buffer = text, Length = its length in bytes, MaximumLength
// = Length plus the terminator. A text that runs into memory the guest does
// not have ends there and claims no terminator; lengths stop at 0xFFFE
// (ANSI) and 0xFFFC (Unicode) so that MaximumLength still fits its field.
void InitAnsiString(const GuestAccess& guest, uint32_t destination, uint32_t text);
void InitUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t text);

// Copies min(destination MaximumLength, source Length) bytes (even for
// Unicode) and a terminator when it fits; a source of 0 empties the
// destination. `upper` upper-cases the bytes (RtlUpperString).
void CopyString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool upper);
void CopyUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t source);
// RtlUpcaseUnicodeString / RtlDowncaseUnicodeString; status.
uint32_t ChangeCaseUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool allocate,
                                 bool upper);
// A pool copy of a 16-bit text with its terminator; true on success.
bool CreateUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t text);
// Frees Buffer (when not 0) and clears the record.
void FreeString(const GuestAccess& guest, uint32_t string);

// Conversions between the two record kinds; status.
uint32_t AnsiStringToUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool allocate);
uint32_t UnicodeStringToAnsiString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool allocate);

// Appends the source's Length bytes without a terminator (both record kinds);
// status.
uint32_t AppendStringToString(const GuestAccess& guest, uint32_t destination, uint32_t source);
// Appends a 16-bit text (0: nothing), with a terminator when it fits; status.
uint32_t AppendUnicodeToString(const GuestAccess& guest, uint32_t destination, uint32_t text);

// Comparison of two records: the first differing byte (unit) pair's
// difference, else the difference of the lengths (in units for Unicode).
// A record or buffer that is not guest memory reads as an empty string.
int32_t CompareStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive);
int32_t CompareUnicodeStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive);
// Equality; an unreadable record or buffer is equal to nothing.
bool EqualStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive);
bool EqualUnicodeStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive);

// Text conversions without terminators; status. The count written goes
// through `written` when it is not 0.
uint32_t MultiByteToUnicodeN(const GuestAccess& guest, uint32_t output, uint32_t capacity, uint32_t written,
                             uint32_t input, uint32_t input_length);
uint32_t UnicodeToMultiByteN(const GuestAccess& guest, uint32_t output, uint32_t capacity, uint32_t written,
                             uint32_t input, uint32_t input_length, bool upcase);
uint32_t MultiByteToUnicodeSize(const GuestAccess& guest, uint32_t size, uint32_t input, uint32_t input_length);
uint32_t UnicodeToMultiByteSize(const GuestAccess& guest, uint32_t size, uint32_t input, uint32_t input_length);

// Text to integer over `count` characters (bytes, or 16-bit units of which
// those above 255 count as 255): leading characters up to 0x20 skipped, one
// sign, a base prefix for base 0, digits in 32-bit wrapping arithmetic.
// Status: 0, or 0xC000000D for a base other than 0, 2, 8, 10 and 16.
uint32_t ParseInteger(const uint16_t* characters, uint32_t count, uint32_t base, int32_t& value);
uint32_t CharToInteger(const GuestAccess& guest, uint32_t text, uint32_t base, uint32_t value);
uint32_t UnicodeStringToInteger(const GuestAccess& guest, uint32_t string, uint32_t base, uint32_t value);

// Digits of an unsigned value in base 0 (as 10) or 2 to 16, most significant
// first, "0123456789ABCDEF"; empty for any other base.
std::string IntegerDigits(uint32_t value, uint32_t base);
uint32_t IntegerToChar(const GuestAccess& guest, uint32_t value, uint32_t base, uint32_t length, uint32_t output);
uint32_t IntegerToUnicodeString(const GuestAccess& guest, uint32_t value, uint32_t base, uint32_t string);

}  // namespace kernel::rtl
