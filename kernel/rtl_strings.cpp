/*
 * Works on strings in guest memory: counted records of Length, MaximumLength and Buffer, bare
 * zero-terminated text, and numbers as text. The functions that fill a buffer load the records,
 * work out how much fits, turn guest ranges into host pointers, write the characters and store the
 * updated record last, so a refused call leaves the destination record as it was. 8-bit and 16-bit
 * text share the record layout, with lengths in bytes. Pool buffers made on request belong to the
 * guest until FreeString returns them.
 */
#include "kernel/rtl_strings.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kernel::rtl {

namespace {

// [base + offset, + size) as a host range: true with `out` set (null for an
// empty range), false when it is not wholly guest memory or passes 4 GB.
bool RangeAt(const GuestAccess& guest, uint32_t base, uint32_t offset, uint32_t size, uint8_t*& out) {
  out = nullptr;
  if (size == 0) return true;
  // Added in 64 bits so that a sum past 4 GB is seen: 0xFFFFFFF0 + 0x20 is refused instead of
  // wrapping round to 0x10.
  const uint64_t start = uint64_t(base) + offset;
  if (start > 0xFFFFFFFFull) return false;
  out = guest.Span(uint32_t(start), size);
  return out != nullptr;
}

bool Range(const GuestAccess& guest, uint32_t address, uint32_t size, uint8_t*& out) {
  return RangeAt(guest, address, 0, size, out);
}

// Units are read and written a byte at a time, low byte first, because a guest buffer may start at
// an odd address.
uint16_t LoadUnit(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void StoreUnit(uint8_t* p, uint16_t unit) {
  p[0] = uint8_t(unit);
  p[1] = uint8_t(unit >> 8);
}

// The record's characters (bytes, or units for `unit` 2) into `out`; false
// when the record or its Length bytes are not guest memory.
bool ReadCounted(const GuestAccess& guest, uint32_t address, uint32_t unit, std::vector<uint16_t>& out) {
  // Cleared before anything can fail, so a caller that ignores the result sees an empty string;
  // the two compare functions depend on this.
  out.clear();
  CountedString s;
  if (!LoadGuest(guest, address, s)) return false;
  // With units of 2 an odd last byte is left out: a Length of 7 gives 3 units.
  const uint32_t count = s.length / unit;
  uint8_t* p;
  if (!Range(guest, s.buffer, count * unit, p)) return false;
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = unit == 2 ? LoadUnit(p + 2 * i) : p[i];
  return true;
}

// The first differing pair decides by its difference; if the shorter string is a prefix of the
// other, the lengths decide. "ab" against "abc" gives -1. Characters are at most 0xFFFF, so the
// subtraction can't overflow.
int32_t CompareCharacters(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, bool case_insensitive) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint16_t x = a[i], y = b[i];
    if (case_insensitive) {
      x = UpcaseUnit(x);
      y = UpcaseUnit(y);
    }
    if (x != y) return int32_t(x) - int32_t(y);
  }
  return int32_t(a.size()) - int32_t(b.size());
}

void InitCounted(const GuestAccess& guest, uint32_t destination, uint32_t text, uint32_t unit) {
  // Null text keeps both lengths at 0, which makes a valid empty record.
  CountedString s{0, 0, text};
  if (text != 0) {
    // The longest length whose MaximumLength (Length plus the terminator)
    // still fits 16 bits.
    const uint32_t max_units = (0xFFFF - unit) / unit;
    bool terminated;
    // The limit is 65534 characters for bytes and 32766 for 16-bit units, where Length is 65532
    // and MaximumLength 65534.
    const uint32_t units = GuestTextUnits(guest, text, unit, max_units, terminated);
    s.length = uint16_t(units * unit);
    // Without a terminator in reach, MaximumLength equals Length, so the record doesn't claim
    // bytes that were never seen.
    s.maximum_length = uint16_t(terminated ? s.length + unit : s.length);
  }
  StoreGuest(guest, destination, s);
}

}  // namespace

void InitAnsiString(const GuestAccess& guest, uint32_t destination, uint32_t text) {
  InitCounted(guest, destination, text, 1);
}

void InitUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t text) {
  InitCounted(guest, destination, text, 2);
}

void CopyString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool upper) {
  CountedString d, s;
  if (!LoadGuest(guest, destination, d)) return;
  if (source == 0) {
    // Only Length is reset; the destination keeps its buffer and capacity for later use.
    d.length = 0;
    StoreGuest(guest, destination, d);
    return;
  }
  if (!LoadGuest(guest, source, s)) return;
  const uint32_t n = std::min(d.maximum_length, s.length);
  // With a MaximumLength of 4, a source of 6 bytes is cut to 4 and gets no terminator, while one
  // of 3 bytes gets its zero at index 3.
  const bool terminate = n < d.maximum_length;
  uint8_t *to, *from;
  // Both ranges are resolved before the first write, so a bad source can't leave a half-changed
  // destination.
  if (!Range(guest, d.buffer, n + (terminate ? 1 : 0), to) || !Range(guest, s.buffer, n, from)) return;
  // An empty range has a null pointer, which memmove must not be given even for 0 bytes.
  if (n) std::memmove(to, from, n);
  // Upcasing works on the destination after the move, so overlapping buffers can't disturb source
  // bytes still to be copied.
  if (upper)
    for (uint32_t i = 0; i < n; ++i) to[i] = UpperChar(to[i]);
  if (terminate) to[n] = 0;
  d.length = uint16_t(n);
  StoreGuest(guest, destination, d);
}

void CopyUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t source) {
  CountedString d, s;
  if (!LoadGuest(guest, destination, d)) return;
  if (source == 0) {
    d.length = 0;
    StoreGuest(guest, destination, d);
    return;
  }
  if (!LoadGuest(guest, source, s)) return;
  // Rounded down to whole units: a MaximumLength of 7 and a Length of 10 copy 6 bytes, and the odd
  // byte left is too small for a terminator.
  const uint32_t n = std::min(d.maximum_length, s.length) & ~1u;
  const bool terminate = d.maximum_length >= n + 2;
  uint8_t *to, *from;
  if (!Range(guest, d.buffer, n + (terminate ? 2 : 0), to) || !Range(guest, s.buffer, n, from)) return;
  if (n) std::memmove(to, from, n);
  if (terminate) StoreUnit(to + n, 0);
  d.length = uint16_t(n);
  StoreGuest(guest, destination, d);
}

uint32_t ChangeCaseUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool allocate,
                                 bool upper) {
  // The source starts as an empty record so that a null source passes the range check below with
  // size 0.
  CountedString d, s{0, 0, 0};
  if (!LoadGuest(guest, destination, d)) return kStatusInvalidParameter;
  if (source != 0 && !LoadGuest(guest, source, s)) return kStatusInvalidParameter;
  uint8_t* from;
  if (!Range(guest, s.buffer, s.length & ~1u, from)) return kStatusInvalidParameter;
  uint32_t allocated = 0;
  if (allocate) {
    // Computed in 32 bits, as a Length of 65534 needs 65536 bytes and would wrap to 0 in 16.
    const uint32_t size = uint32_t(s.length) + 2;
    if (size > 0xFFFF) return kStatusInvalidParameter;  // MaximumLength could not hold it
    allocated = guest.AllocatePool(size, 16);
    if (!allocated) return kStatusNoMemory;
    d.buffer = allocated;
    d.maximum_length = uint16_t(size);
  } else if (d.maximum_length < s.length) {
    return kStatusBufferTooSmall;
  }
  uint32_t n = 0;
  bool terminate = false;
  uint8_t* to = nullptr;
  if (source != 0) {
    n = std::min(d.maximum_length, s.length) & ~1u;
    terminate = d.maximum_length >= n + 2;
    if (!Range(guest, d.buffer, n + (terminate ? 2 : 0), to)) {
      // The new address is known only to this call, since the record has not been stored yet;
      // without this the block would be lost.
      if (allocated) guest.FreePool(allocated);
      return kStatusInvalidParameter;
    }
  }
  // Each unit is read before its place is written, so a string can change case in its own buffer.
  for (uint32_t i = 0; i < n; i += 2) {
    const uint16_t unit = LoadUnit(from + i);
    StoreUnit(to + i, upper ? UpcaseUnit(unit) : DowncaseUnit(unit));
  }
  if (terminate) StoreUnit(to + n, 0);
  d.length = uint16_t(n);
  StoreGuest(guest, destination, d);
  return kStatusSuccess;
}

bool CreateUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t text) {
  // The record is checked before the pool is used, so the allocation is not made for a destination
  // that could never receive its address.
  if (!guest.Span(destination, sizeof(CountedString)) || text == 0) return false;
  // Text and terminator must fit MaximumLength's 16 bits.
  bool terminated;
  const uint32_t units = GuestTextUnits(guest, text, 2, 0xFFFE / 2, terminated);
  if (!terminated) return false;
  // Room for the terminator too: 3 units need 8 bytes, stored as MaximumLength 8 and Length 6.
  const uint32_t size = 2 * (units + 1);
  const uint32_t buffer = guest.AllocatePool(size, 16);
  if (!buffer) return false;
  std::memcpy(guest.Span(buffer, size), guest.Span(text, size), size);
  StoreGuest(guest, destination, CountedString{uint16_t(size - 2), uint16_t(size), buffer});
  return true;
}

void FreeString(const GuestAccess& guest, uint32_t string) {
  CountedString s;
  if (!LoadGuest(guest, string, s)) return;
  // The buffer must have come from the pool, as from an allocating conversion or
  // CreateUnicodeString. Zeroing the record afterwards makes a second call harmless.
  if (s.buffer) guest.FreePool(s.buffer);
  StoreGuest(guest, string, CountedString{0, 0, 0});
}

uint32_t AnsiStringToUnicodeString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool allocate) {
  CountedString d, s;
  if (!LoadGuest(guest, destination, d) || !LoadGuest(guest, source, s)) return kStatusInvalidParameter;
  // Held in 32 bits: the longest source, 65535 bytes, needs 131072, which 16 bits would lose.
  const uint32_t length = s.length, need = 2 * length + 2;
  uint8_t* from;
  if (!Range(guest, s.buffer, length, from)) return kStatusInvalidParameter;
  uint32_t allocated = 0;
  if (allocate) {
    // The longest source that can be allocated for is 32766 bytes, which needs 65534; one byte
    // more needs 65536.
    if (need > 0xFFFF) return kStatusInvalidParameter;  // Length and MaximumLength could not hold it
    allocated = guest.AllocatePool(need, 16);
    if (!allocated) return kStatusNoMemory;
    d.buffer = allocated;
    d.maximum_length = uint16_t(need);
  } else if (d.maximum_length < 2 * length) {
    return kStatusBufferTooSmall;
  }
  const bool terminate = d.maximum_length >= need;
  uint8_t* to;
  if (!Range(guest, d.buffer, 2 * length + (terminate ? 2 : 0), to)) {
    if (allocated) guest.FreePool(allocated);
    return kStatusInvalidParameter;
  }
  const std::vector<uint8_t> bytes(from, from + length);  // the two may overlap
  for (uint32_t i = 0; i < length; ++i) StoreUnit(to + 2 * i, bytes[i]);
  if (terminate) StoreUnit(to + 2 * length, 0);
  // This can't be cut off: a doubled length above 65535 has been refused by one of the two size
  // checks above.
  d.length = uint16_t(2 * length);
  StoreGuest(guest, destination, d);
  return kStatusSuccess;
}

uint32_t UnicodeStringToAnsiString(const GuestAccess& guest, uint32_t destination, uint32_t source, bool allocate) {
  CountedString d, s;
  if (!LoadGuest(guest, destination, d) || !LoadGuest(guest, source, s)) return kStatusInvalidParameter;
  const uint32_t n = s.length / 2;
  uint8_t* from;
  if (!Range(guest, s.buffer, 2 * n, from)) return kStatusInvalidParameter;
  uint32_t allocated = 0;
  if (allocate) {
    // No size check is needed, unlike in the widening direction: n is at most 32767, so n + 1 fits
    // MaximumLength.
    allocated = guest.AllocatePool(n + 1, 16);
    if (!allocated) return kStatusNoMemory;
    d.buffer = allocated;
    d.maximum_length = uint16_t(n + 1);
  } else if (d.maximum_length < n) {
    return kStatusBufferTooSmall;
  }
  const bool terminate = n < d.maximum_length;
  uint8_t* to;
  if (!Range(guest, d.buffer, n + (terminate ? 1 : 0), to)) {
    if (allocated) guest.FreePool(allocated);
    return kStatusInvalidParameter;
  }
  const std::vector<uint8_t> units(from, from + 2 * n);  // the two may overlap
  // Narrowing goes through UnitToByte instead of a plain cast, so that function decides what
  // becomes of units that have no 8-bit form.
  for (uint32_t i = 0; i < n; ++i) to[i] = UnitToByte(LoadUnit(&units[2 * i]));
  if (terminate) to[n] = 0;
  d.length = uint16_t(n);
  StoreGuest(guest, destination, d);
  return kStatusSuccess;
}

uint32_t AppendStringToString(const GuestAccess& guest, uint32_t destination, uint32_t source) {
  CountedString d, s;
  if (!LoadGuest(guest, destination, d) || !LoadGuest(guest, source, s)) return kStatusInvalidParameter;
  // The sum is made in 32 bits so it can't wrap. With Length 6 and MaximumLength 10, a source of 4
  // bytes just fits and one of 5 is refused whole.
  if (d.maximum_length < uint32_t(d.length) + s.length) return kStatusBufferTooSmall;
  uint8_t *to, *from;
  if (!RangeAt(guest, d.buffer, d.length, s.length, to) || !Range(guest, s.buffer, s.length, from))
    return kStatusInvalidParameter;
  // The source may be the destination record itself, which doubles the string; its length was
  // loaded before anything changed.
  if (s.length) std::memmove(to, from, s.length);
  d.length = uint16_t(d.length + s.length);
  StoreGuest(guest, destination, d);
  return kStatusSuccess;
}

uint32_t AppendUnicodeToString(const GuestAccess& guest, uint32_t destination, uint32_t text) {
  // Tested first, so null text succeeds even when the destination record is unreadable.
  if (text == 0) return kStatusSuccess;
  CountedString d;
  if (!LoadGuest(guest, destination, d)) return kStatusInvalidParameter;
  // A text of 0x8000 units or more cannot fit any destination.
  bool terminated;
  const uint32_t units = GuestTextUnits(guest, text, 2, 0x8000, terminated);
  // Stopping at the limit means the text is too long; stopping earlier without a terminator means
  // it ran into the end of guest memory.
  if (!terminated) return units == 0x8000 ? kStatusBufferTooSmall : kStatusInvalidParameter;
  const uint32_t n = 2 * units;
  if (d.maximum_length < d.length + n) return kStatusBufferTooSmall;
  const bool terminate = d.maximum_length >= d.length + n + 2;
  uint8_t* to;
  if (!RangeAt(guest, d.buffer, d.length, n + (terminate ? 2 : 0), to)) return kStatusInvalidParameter;
  // The scan above has already read these n bytes as guest memory, so the span is not tested
  // again.
  if (n) std::memmove(to, guest.Span(text, n), n);
  if (terminate) StoreUnit(to + n, 0);
  d.length = uint16_t(d.length + n);
  StoreGuest(guest, destination, d);
  return kStatusSuccess;
}

int32_t CompareStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive) {
  std::vector<uint16_t> a, b;
  // The results are ignored on purpose of the empty-vector rule: an unreadable record ranks before
  // any non-empty string and equal to another unreadable one.
  ReadCounted(guest, first, 1, a);
  ReadCounted(guest, second, 1, b);
  return CompareCharacters(a, b, case_insensitive);
}

int32_t CompareUnicodeStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive) {
  std::vector<uint16_t> a, b;
  ReadCounted(guest, first, 2, a);
  ReadCounted(guest, second, 2, b);
  return CompareCharacters(a, b, case_insensitive);
}

bool EqualStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive) {
  std::vector<uint16_t> a, b;
  // Here a failed read decides the answer, so two unreadable strings are not equal.
  return ReadCounted(guest, first, 1, a) && ReadCounted(guest, second, 1, b) &&
         CompareCharacters(a, b, case_insensitive) == 0;
}

bool EqualUnicodeStrings(const GuestAccess& guest, uint32_t first, uint32_t second, bool case_insensitive) {
  std::vector<uint16_t> a, b;
  return ReadCounted(guest, first, 2, a) && ReadCounted(guest, second, 2, b) &&
         CompareCharacters(a, b, case_insensitive) == 0;
}

uint32_t MultiByteToUnicodeN(const GuestAccess& guest, uint32_t output, uint32_t capacity, uint32_t written,
                             uint32_t input, uint32_t input_length) {
  // Input beyond the capacity is dropped without an error, and the caller learns this from the
  // count: a capacity of 7 takes 3 units and reports 6.
  const uint32_t n = std::min(input_length, capacity / 2);
  uint8_t *to, *from;
  // The count's address is checked along with both buffers, so a bad one fails before any text is
  // written.
  if (!Range(guest, output, 2 * n, to) || !Range(guest, input, n, from) ||
      (written != 0 && !guest.Span(written, 4)))
    return kStatusInvalidParameter;
  const std::vector<uint8_t> bytes(from, from + n);  // the two may overlap
  for (uint32_t i = 0; i < n; ++i) StoreUnit(to + 2 * i, bytes[i]);
  if (written) StoreGuest(guest, written, 2 * n);
  return kStatusSuccess;
}

uint32_t UnicodeToMultiByteN(const GuestAccess& guest, uint32_t output, uint32_t capacity, uint32_t written,
                             uint32_t input, uint32_t input_length, bool upcase) {
  const uint32_t n = std::min(capacity, input_length / 2);
  uint8_t *to, *from;
  if (!Range(guest, output, n, to) || !Range(guest, input, 2 * n, from) ||
      (written != 0 && !guest.Span(written, 4)))
    return kStatusInvalidParameter;
  const std::vector<uint8_t> units(from, from + 2 * n);  // the two may overlap
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t unit = LoadUnit(&units[2 * i]);
    // Upcasing comes before narrowing, while the full 16-bit unit is still there to look up.
    to[i] = UnitToByte(upcase ? UpcaseUnit(unit) : unit);
  }
  if (written) StoreGuest(guest, written, n);
  return kStatusSuccess;
}

uint32_t MultiByteToUnicodeSize(const GuestAccess& guest, uint32_t size, uint32_t input, uint32_t input_length) {
  return StoreGuest(guest, size, uint32_t(input_length * 2)) ? kStatusSuccess : kStatusInvalidParameter;
}

uint32_t UnicodeToMultiByteSize(const GuestAccess& guest, uint32_t size, uint32_t input, uint32_t input_length) {
  return StoreGuest(guest, size, uint32_t(input_length / 2)) ? kStatusSuccess : kStatusInvalidParameter;
}

// Skips leading blanks and control characters, takes one optional sign, then reads digits up to
// the first character that is not one in this base. Text without digits gives 0 and success, and
// `value` is set only on success.
uint32_t ParseInteger(const uint16_t* characters, uint32_t count, uint32_t base, int32_t& value) {
  // Units above 255 count as 255, which is neither a digit, a letter of a
  // base prefix, a sign nor a blank.
  auto at = [&](uint32_t i) -> uint8_t { return characters[i] > 255 ? 255 : uint8_t(characters[i]); };
  uint32_t i = 0;
  while (i < count && at(i) <= 0x20) ++i;
  bool negative = false;
  if (i < count && (at(i) == '+' || at(i) == '-')) negative = at(i++) == '-';
  if (base > 16 || (base != 0 && base != 2 && base != 8 && base != 10 && base != 16))
    return kStatusInvalidParameter;
  if (base == 0) {
    base = 10;
    // i never exceeds count, so the unsigned difference can't wrap, and testing it first keeps
    // both reads inside the text.
    if (count - i >= 2 && at(i) == '0') {
      const uint8_t next = LowerChar(at(i + 1));
      const uint32_t prefixed = next == 'x' ? 16 : next == 'o' ? 8 : next == 'b' ? 2 : 0;
      if (prefixed) {
        // "0x1F" becomes base 16 with "1F" left, giving 1 * 16 + 15 = 31. With base 16 passed
        // explicitly no prefix is skipped, so the same text stops at the x and gives 0.
        base = prefixed;
        i += 2;
      }
    }
  }
  uint32_t result = 0;
  for (; i < count; ++i) {
    const uint8_t c = LowerChar(at(i));
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      break;
    if (digit >= base) break;
    // Overflow is not reported; the result keeps its low 32 bits.
    result = result * base + digit;
  }
  // Negated as unsigned, where wrapping is defined: "-1" becomes 0xFFFFFFFF and so -1.
  value = int32_t(negative ? 0 - result : result);
  return kStatusSuccess;
}

uint32_t CharToInteger(const GuestAccess& guest, uint32_t text, uint32_t base, uint32_t value) {
  if (!guest.Span(text, 1) || !guest.Span(value, 4)) return kStatusInvalidParameter;
  // The text ends at its terminator or where the guest's memory does.
  const std::string bytes = ReadGuestText(guest, text, 0x10000);
  std::vector<uint16_t> characters(bytes.begin(), bytes.end());
  for (uint16_t& c : characters) c &= 0xFF;  // bytes, not sign-extended chars
  int32_t result;
  const uint32_t status = ParseInteger(characters.data(), uint32_t(characters.size()), base, result);
  // A refused base leaves the guest's value as it was.
  if (status == kStatusSuccess) StoreGuest(guest, value, result);
  return status;
}

uint32_t UnicodeStringToInteger(const GuestAccess& guest, uint32_t string, uint32_t base, uint32_t value) {
  std::vector<uint16_t> characters;
  // The output address is tested before parsing, so success is not answered for a result that
  // could not be stored.
  if (!ReadCounted(guest, string, 2, characters) || !guest.Span(value, 4)) return kStatusInvalidParameter;
  int32_t result;
  const uint32_t status = ParseInteger(characters.data(), uint32_t(characters.size()), base, result);
  if (status == kStatusSuccess) StoreGuest(guest, value, result);
  return status;
}

// Gives an empty string for a base outside 2 to 16, which callers use as their error sign; a valid
// base yields at least one digit. Bases such as 3 work here although ParseInteger refuses them.
std::string IntegerDigits(uint32_t value, uint32_t base) {
  if (base == 0) base = 10;
  if (base < 2 || base > 16) return {};
  std::string digits;
  // The body runs once even for 0, which gives "0". Digits come out lowest first, so 26 in base 16
  // yields A, then 1, and is reversed to "1A".
  do {
    digits.push_back("0123456789ABCDEF"[value % base]);
    value /= base;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

uint32_t IntegerToChar(const GuestAccess& guest, uint32_t value, uint32_t base, uint32_t length, uint32_t output) {
  const std::string digits = IntegerDigits(value, base);
  if (digits.empty()) return kStatusInvalidParameter;
  const uint32_t n = uint32_t(digits.size());
  // Too little room writes nothing and answers with the overflow status, where the counted-string
  // version answers buffer too small.
  if (length < n) return kStatusBufferOverflow;
  const bool terminate = n < length;
  uint8_t* to;
  if (!Range(guest, output, n + (terminate ? 1 : 0), to)) return kStatusInvalidParameter;
  std::memcpy(to, digits.data(), n);
  if (terminate) to[n] = 0;
  return kStatusSuccess;
}

uint32_t IntegerToUnicodeString(const GuestAccess& guest, uint32_t value, uint32_t base, uint32_t string) {
  const std::string digits = IntegerDigits(value, base);
  if (digits.empty()) return kStatusInvalidParameter;
  CountedString d;
  if (!LoadGuest(guest, string, d)) return kStatusInvalidParameter;
  const uint32_t n = uint32_t(digits.size());
  // Each digit takes two bytes: "1A" needs a MaximumLength of 4, and 6 if it is to be terminated.
  if (d.maximum_length < 2 * n) return kStatusBufferTooSmall;
  const bool terminate = d.maximum_length >= 2 * n + 2;
  uint8_t* to;
  if (!Range(guest, d.buffer, 2 * n + (terminate ? 2 : 0), to)) return kStatusInvalidParameter;
  for (uint32_t i = 0; i < n; ++i) StoreUnit(to + 2 * i, uint8_t(digits[i]));
  if (terminate) StoreUnit(to + 2 * n, 0);
  d.length = uint16_t(2 * n);
  StoreGuest(guest, string, d);
  return kStatusSuccess;
}

}  // namespace kernel::rtl
