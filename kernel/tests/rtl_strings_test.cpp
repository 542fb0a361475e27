// Counted strings, characters, text conversions, integers and status codes of
// the runtime library, on a stand-in guest space.
#include <gtest/gtest.h>

#include "kernel/rtl_status.h"
#include "kernel/rtl_strings.h"
#include "kernel/tests/rtl_fake_guest.h"

namespace {

using namespace kernel::rtl;
using test::FakeGuest;
using test::kData;
using test::kDataEnd;

// Guest addresses of the tests' records and buffers.
constexpr uint32_t kDest = kData + 0x100;  // destination record
// Eight bytes after kDest, the size of one record (two 16-bit lengths and a 32-bit buffer
// address), so the two lie side by side without overlapping.
constexpr uint32_t kSrc = kData + 0x108;   // source record
constexpr uint32_t kOut = kData + 0x200;   // destination buffer
constexpr uint32_t kIn = kData + 0x400;    // source buffer
constexpr uint32_t kWild = 0x50000000;     // not guest memory

// A host-side copy of one record, so that a test can compare all three values in one EXPECT_EQ.
// Lengths are in bytes, for 16-bit strings too.
struct Fields {
  uint16_t length, maximum;
  uint32_t buffer;
  bool operator==(const Fields&) const = default;
};
// Lets a failed EXPECT_EQ print the record in readable form. std::hex sticks to the stream, so
// std::dec has to follow the address or later numbers in the same message would come out in hex.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{" << f.length << ", " << f.maximum << ", " << std::hex << f.buffer << std::dec << "}";
}
// The result holds copies of the values, so a Fields taken before a call still shows the old
// record after it; CreateAndFree relies on this to remember the address of a freed block.
Fields Get(const FakeGuest& g, uint32_t record) {
  const kernel::CountedString s = g.Record(record);
  return {s.length, s.maximum_length, s.buffer};
}

TEST(RtlStrings, Init) {
  FakeGuest g;
  // The explicit size keeps the zero in the string; built from the bare literal, the std::string
  // would stop before it and no terminator would reach the guest.
  g.Bytes(kIn, std::string("hello\0", 6));
  InitAnsiString(g, kDest, kIn);
  // Length leaves the terminator out and MaximumLength counts it: 5 and 6 here. The 16-bit "abc"
  // below gives 6 and 8, because both are byte counts.
  EXPECT_EQ(Get(g, kDest), (Fields{5, 6, kIn}));
  InitAnsiString(g, kDest, 0);
  EXPECT_EQ(Get(g, kDest), (Fields{0, 0, 0}));
  g.Units(kIn, std::u16string(u"abc\0", 4));
  InitUnicodeString(g, kDest, kIn);
  EXPECT_EQ(Get(g, kDest), (Fields{6, 8, kIn}));

  // A text that runs into the end of guest memory ends there, unterminated.
  g.Poison(kDataEnd - 3, 3, 'x');
  // With no terminator found, there is none to count, so Length and MaximumLength are both 3.
  InitAnsiString(g, kDest, kDataEnd - 3);
  EXPECT_EQ(Get(g, kDest), (Fields{3, 3, kDataEnd - 3}));
  // An unreadable text gives zero lengths, but the record still receives the address it was given.
  InitAnsiString(g, kDest, kWild);
  EXPECT_EQ(Get(g, kDest), (Fields{0, 0, kWild}));
  // Longer than a counted string can describe: capped so that MaximumLength
  // fits. The record lives elsewhere, so that the text can fill all 64 KB.
  const uint32_t record = test::kHigh + 0x10;
  // The fill covers the whole data area, kDest included, which is why the record has to be outside
  // it. The zero in the last byte then ends the 8-bit text.
  g.Poison(kData, 0x10000, 'y');
  g.At(kDataEnd - 1)[0] = 0;
  InitAnsiString(g, record, kData + 0x1000);  // 0xEFFF characters and a terminator
  EXPECT_EQ(Get(g, record), (Fields{0xEFFF, 0xF000, kData + 0x1000}));
  // 0xFFFF characters and a terminator would need a MaximumLength of 0x10000, one more than 16
  // bits hold. The cap gives both fields 0xFFFE.
  InitAnsiString(g, record, kData);  // 0xFFFF characters
  EXPECT_EQ(Get(g, record), (Fields{0xFFFE, 0xFFFE, kData}));
  // The last unit pairs a 'y' with the zero byte and so is not a zero unit: as 16-bit text the
  // area has no terminator. Its 0x10000 bytes are capped to the even value 0xFFFC.
  InitUnicodeString(g, record, kData);
  EXPECT_EQ(Get(g, record), (Fields{0xFFFC, 0xFFFC, kData}));
  // A destination record that is not guest memory: nothing happens.
  InitAnsiString(g, kDataEnd - 4, kIn);
}

TEST(RtlStrings, CopyAndUpper) {
  FakeGuest g;
  g.Bytes(kIn, "abcdefghij");
  g.Record(kSrc, 10, 11, kIn);
  struct Case {
    const char* name;
    uint16_t maximum;
    bool upper;
    // Twelve bytes are two more than the text, so a terminator shows at index 10 and anything
    // written behind it at index 11.
    std::string expected;  // the destination buffer's first 12 bytes
    uint16_t length;
  } cases[] = {
      {"cut to MaximumLength, no terminator", 4, false, std::string("abcd") + std::string(8, '\xCC'), 4},
      {"whole with a terminator", 16, false, std::string("abcdefghij\0\xCC", 12), 10},
      {"exactly the text, no terminator", 10, false, "abcdefghij\xCC\xCC", 10},
      {"upper-cased", 16, true, std::string("ABCDEFGHIJ\0\xCC", 12), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g.Poison(kOut, 16);
    // The old Length of 3 differs from every expected length, so a call that forgets to update it
    // is noticed. The buffer is poisoned anew for each case, or the previous case's text could
    // pass for this one's.
    g.Record(kDest, 3, c.maximum, kOut);
    CopyString(g, kDest, kSrc, c.upper);
    EXPECT_EQ(g.Bytes(kOut, 12), c.expected);
    EXPECT_EQ(Get(g, kDest), (Fields{c.length, c.maximum, kOut}));
  }
  // Source record 0 stands for an empty string and sets Length to 0. A wild source record is
  // treated differently: the next test expects Length to stay as it was.
  CopyString(g, kDest, 0, false);
  EXPECT_EQ(Get(g, kDest).length, 0);

  // Unicode: n rounded down to even, a terminator only when two bytes remain.
  g.Units(kIn, u"WXYZ");
  g.Record(kSrc, 8, 8, kIn);
  struct UnicodeCase {
    uint16_t maximum;
    uint16_t length;
    bool terminated;
  } unicode_cases[] = {{16, 8, true}, {9, 8, false}, {7, 6, false}, {8, 8, false}, {10, 8, true}};
  // With a maximum of 7, the 8 source bytes are cut to 7 and rounded down to 6, which is "WXY";
  // the one byte left cannot hold a terminator. A maximum of 9 takes all 8 bytes and also leaves
  // one.
  for (const UnicodeCase& c : unicode_cases) {
    SCOPED_TRACE(c.maximum);
    g.Poison(kOut, 16);
    g.Record(kDest, 0, c.maximum, kOut);
    CopyUnicodeString(g, kDest, kSrc);
    EXPECT_EQ(Get(g, kDest).length, c.length);
    EXPECT_EQ(g.Units(kOut, c.length / 2), std::u16string(u"WXYZ").substr(0, c.length / 2));
    EXPECT_EQ(g.At(kOut + c.length)[0], c.terminated ? 0 : 0xCC);
  }
}

TEST(RtlStrings, CopiesIntoWildBuffersWriteNothing) {
  FakeGuest g;
  g.Bytes(kIn, "abcdefghij");
  g.Record(kSrc, 10, 11, kIn);
  // The first case needs 10 bytes where 8 exist. The poison shows whether a copy wrote the part
  // that fits before noticing the end.
  g.Poison(kDataEnd - 8, 8);
  struct Case {
    const char* name;
    uint32_t destination_buffer, source_record;
  } cases[] = {
      {"destination buffer runs off the end", kDataEnd - 8, kSrc},
      {"destination buffer wild", kWild, kSrc},
      {"destination buffer null", 0, kSrc},
      {"source record wild", kOut, kWild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g.Record(kDest, 3, 16, c.destination_buffer);
    // The three calls share one record without a reset, because each has to leave it untouched;
    // the comparison after them covers all three. The two copies return no status, so the
    // unchanged record is the sign that they refused.
    CopyString(g, kDest, c.source_record, false);
    CopyUnicodeString(g, kDest, c.source_record);
    EXPECT_EQ(ChangeCaseUnicodeString(g, kDest, c.source_record, false, true), kStatusInvalidParameter);
    EXPECT_EQ(Get(g, kDest), (Fields{3, 16, c.destination_buffer}));
  }
  EXPECT_EQ(g.Bytes(kDataEnd - 8, 8), std::string(8, '\xCC'));
  // A source whose buffer is not guest memory.
  g.Record(kSrc, 10, 11, kDataEnd - 4);
  // The source claims 10 bytes but 4 are readable. The copy is refused as a whole, not shortened,
  // so Length keeps its 3.
  g.Record(kDest, 3, 16, kOut);
  CopyString(g, kDest, kSrc, false);
  EXPECT_EQ(Get(g, kDest).length, 3);
  CopyString(g, kWild, kSrc, false);  // destination record wild: nothing to do
}

TEST(RtlStrings, ChangeCase) {
  FakeGuest g;
  g.Units(kIn, u"aB\u00e9z");
  g.Record(kSrc, 8, 8, kIn);
  g.Record(kDest, 0, 10, kOut);
  // The last two arguments choose allocation of the destination buffer and upper (true) or lower
  // (false) case. U+00E9 passes through unchanged in both directions, since case changes cover
  // ASCII letters only.
  EXPECT_EQ(ChangeCaseUnicodeString(g, kDest, kSrc, false, true), kStatusSuccess);
  EXPECT_EQ(g.Units(kOut, 5), std::u16string(u"AB\u00e9Z\0", 5));
  EXPECT_EQ(Get(g, kDest).length, 8);
  EXPECT_EQ(ChangeCaseUnicodeString(g, kDest, kSrc, false, false), kStatusSuccess);
  EXPECT_EQ(g.Units(kOut, 4), u"ab\u00e9z");

  g.Record(kDest, 0, 6, kOut);
  // Unlike CopyUnicodeString, this call does not cut the text to fit: 8 bytes into a maximum of 6
  // is an error, and the record stays as it was.
  EXPECT_EQ(ChangeCaseUnicodeString(g, kDest, kSrc, false, true), kStatusBufferTooSmall);
  EXPECT_EQ(Get(g, kDest), (Fields{0, 6, kOut}));

  // Allocating: a pool block of Length + 2, terminated.
  g.Record(kDest, 0, 0, 0);
  EXPECT_EQ(ChangeCaseUnicodeString(g, kDest, kSrc, true, true), kStatusSuccess);
  const Fields f = Get(g, kDest);
  EXPECT_TRUE(g.IsLive(f.buffer));
  // The pool picks the address, so the buffer is compared with itself and the check is really
  // about the two lengths. The same form is used wherever a block is allocated.
  EXPECT_EQ(f, (Fields{8, 10, f.buffer}));
  EXPECT_EQ(g.Units(f.buffer, 5), std::u16string(u"AB\u00e9Z\0", 5));
  g.fail_allocations = true;
  EXPECT_EQ(ChangeCaseUnicodeString(g, kDest, kSrc, true, true), kStatusNoMemory);
  g.fail_allocations = false;
  // Source 0 empties the destination.
  g.Record(kDest, 4, 10, kOut);
  EXPECT_EQ(ChangeCaseUnicodeString(g, kDest, 0, false, true), kStatusSuccess);
  EXPECT_EQ(Get(g, kDest).length, 0);
}

TEST(RtlStrings, CreateAndFree) {
  FakeGuest g;
  g.Units(kIn, std::u16string(u"xyz\0", 4));
  EXPECT_TRUE(CreateUnicodeString(g, kDest, kIn));
  const Fields f = Get(g, kDest);
  EXPECT_EQ(f, (Fields{6, 8, f.buffer}));
  EXPECT_EQ(g.Units(f.buffer, 4), std::u16string(u"xyz\0", 4));
  // Freeing also clears the record. That makes the second call harmless: it finds Buffer 0 instead
  // of the address of a block already given back.
  FreeString(g, kDest);
  EXPECT_FALSE(g.IsLive(f.buffer));
  EXPECT_EQ(Get(g, kDest), (Fields{0, 0, 0}));
  FreeString(g, kDest);  // Buffer 0: nothing to free
  EXPECT_EQ(g.LiveBlocks(), 0u);

  // Texts that cannot become a counted string, and wild records: FALSE, no block.
  g.Poison(kDataEnd - 6, 6, 'q');
  // Three units without a terminator are refused here, while InitAnsiString accepts a text that
  // runs into the end of memory.
  EXPECT_FALSE(CreateUnicodeString(g, kDest, kDataEnd - 6));  // runs off the end
  EXPECT_FALSE(CreateUnicodeString(g, kDest, 0));
  EXPECT_FALSE(CreateUnicodeString(g, kWild, kIn));
  g.fail_allocations = true;
  EXPECT_FALSE(CreateUnicodeString(g, kDest, kIn));
  g.fail_allocations = false;
  EXPECT_EQ(g.LiveBlocks(), 0u);

  // The longest text whose MaximumLength fits (32766 units and the
  // terminator), and one unit more.
  const uint32_t record = test::kHigh + 0x10;
  g.Poison(kData, 0x10000, 'q');
  g.Units(kDataEnd - 2, std::u16string(1, u'\0'));
  // From kData there are 0xFFFE bytes of text, 32767 units, and the terminator brings
  // MaximumLength to 0x10000. Starting one unit later gives 0xFFFC and 0xFFFE, which fit.
  EXPECT_FALSE(CreateUnicodeString(g, record, kData));
  EXPECT_TRUE(CreateUnicodeString(g, record, kData + 2));
  EXPECT_EQ(Get(g, record).length, 0xFFFC);
  EXPECT_EQ(Get(g, record).maximum, 0xFFFE);
}

TEST(RtlStrings, AnsiAndUnicodeConversions) {
  FakeGuest g;
  g.Bytes(kIn, "A\xE9z");
  g.Record(kSrc, 3, 3, kIn);
  struct Case {
    uint16_t maximum;
    uint32_t status;
    bool terminated;
  } cases[] = {{8, kStatusSuccess, true}, {6, kStatusSuccess, false}, {4, kStatusBufferTooSmall, false}};
  // Each byte becomes the unit of the same value, so three characters take 6 bytes. A maximum of 8
  // leaves room for the terminator, 6 succeeds without one, and 4 fails before anything is
  // written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    g.Poison(kOut, 16);
    g.Record(kDest, 0, c.maximum, kOut);
    EXPECT_EQ(AnsiStringToUnicodeString(g, kDest, kSrc, false), c.status);
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(g.Bytes(kOut, 8), std::string(8, '\xCC'));
      continue;
    }
    EXPECT_EQ(g.Units(kOut, 3), u"A\u00e9z");
    EXPECT_EQ(Get(g, kDest).length, 6);
    EXPECT_EQ(g.At(kOut + 6)[0], c.terminated ? 0 : 0xCC);
  }
  g.Record(kDest, 0, 0, 0);
  EXPECT_EQ(AnsiStringToUnicodeString(g, kDest, kSrc, true), kStatusSuccess);
  Fields f = Get(g, kDest);
  EXPECT_EQ(f, (Fields{6, 8, f.buffer}));
  EXPECT_EQ(g.Units(f.buffer, 4), std::u16string(u"A\u00e9z\0", 4));
  // A source too long for a UNICODE_STRING's lengths.
  g.Record(kSrc, 0x8000, 0x8000, kData + 0x1000);
  // Doubling 0x8000 characters gives 0x10000 bytes, too many for a 16-bit Length. The source range
  // itself is inside guest memory, so the refusal comes from the size alone.
  EXPECT_EQ(AnsiStringToUnicodeString(g, kDest, kSrc, true), kStatusInvalidParameter);

  // Back: units above 255 become "?".
  g.Units(kIn, u"a\u263A\u00e9");
  g.Record(kSrc, 6, 6, kIn);
  g.Poison(kOut, 8);
  // Three units become three bytes whatever their values, so 4 leaves room for the terminator. The
  // maximum of 2 further down is below the text itself and fails.
  g.Record(kDest, 0, 4, kOut);
  EXPECT_EQ(UnicodeStringToAnsiString(g, kDest, kSrc, false), kStatusSuccess);
  EXPECT_EQ(g.Bytes(kOut, 4), std::string("a?\xE9\0", 4));
  EXPECT_EQ(Get(g, kDest).length, 3);
  g.Record(kDest, 0, 2, kOut);
  EXPECT_EQ(UnicodeStringToAnsiString(g, kDest, kSrc, false), kStatusBufferTooSmall);
  g.Record(kDest, 0, 0, 0);
  EXPECT_EQ(UnicodeStringToAnsiString(g, kDest, kSrc, true), kStatusSuccess);
  f = Get(g, kDest);
  EXPECT_EQ(f, (Fields{3, 4, f.buffer}));
  EXPECT_EQ(g.Bytes(f.buffer, 4), std::string("a?\xE9\0", 4));

  // Wild records and buffers: invalid parameter, nothing written, no block kept.
  const size_t blocks = g.LiveBlocks();
  // MaximumLength promises 16 bytes but 4 exist. The status is therefore an invalid parameter and
  // not a buffer that is too small.
  g.Record(kDest, 0, 16, kDataEnd - 4);
  EXPECT_EQ(AnsiStringToUnicodeString(g, kDest, kSrc, false), kStatusInvalidParameter);
  EXPECT_EQ(UnicodeStringToAnsiString(g, kWild, kSrc, true), kStatusInvalidParameter);
  g.Record(kSrc, 6, 6, kWild);
  EXPECT_EQ(UnicodeStringToAnsiString(g, kDest, kSrc, true), kStatusInvalidParameter);
  EXPECT_EQ(AnsiStringToUnicodeString(g, kDest, kSrc, true), kStatusInvalidParameter);
  // The blocks from the two allocating conversions above were not freed, so the count is compared
  // with the earlier one and not with zero.
  EXPECT_EQ(g.LiveBlocks(), blocks);
  EXPECT_EQ(Get(g, kDest), (Fields{0, 16, kDataEnd - 4}));
}

TEST(RtlStrings, Append) {
  FakeGuest g;
  g.Bytes(kOut, "abc");
  g.Bytes(kIn, "def");
  g.Record(kSrc, 3, 3, kIn);
  g.Poison(kOut + 3, 8);
  // Length 3 plus 3 new bytes fill the maximum of 6 exactly. The second append would need 9 and is
  // refused whole, leaving Length at 6.
  g.Record(kDest, 3, 6, kOut);
  EXPECT_EQ(AppendStringToString(g, kDest, kSrc), kStatusSuccess);
  EXPECT_EQ(g.Bytes(kOut, 7), "abcdef\xCC");  // no terminator
  EXPECT_EQ(Get(g, kDest).length, 6);
  EXPECT_EQ(AppendStringToString(g, kDest, kSrc), kStatusBufferTooSmall);
  EXPECT_EQ(Get(g, kDest).length, 6);
  EXPECT_EQ(AppendStringToString(g, kWild, kSrc), kStatusInvalidParameter);
  // Buffer + Length past 4 GB, and a buffer that ends early.
  g.Record(kDest, 0xFFF0, 0xFFFF, 0xFFFFFF00);
  // 0xFFFFFF00 + 0xFFF0 wraps to 0xFEF0 in 32 bits, so the end of the text has to be found without
  // wrapping. The capacity is no obstacle: 0xFFF0 + 3 is still below 0xFFFF.
  EXPECT_EQ(AppendStringToString(g, kDest, kSrc), kStatusInvalidParameter);
  // The new text would start at kDataEnd - 2 and needs 3 bytes. MaximumLength would allow it, but
  // guest memory does not.
  g.Record(kDest, 2, 16, kDataEnd - 4);
  EXPECT_EQ(AppendStringToString(g, kDest, kSrc), kStatusInvalidParameter);
  EXPECT_EQ(Get(g, kDest).length, 2);

  // A 16-bit text: terminated when two bytes remain.
  g.Units(kIn, std::u16string(u"de\0", 3));
  g.Units(kOut, u"ab");
  g.Poison(kOut + 4, 8);
  // 4 bytes present and 4 appended leave 2 of the 10 for a terminator; with a maximum of 8 below,
  // none are left. The poison in between removes the first run's result.
  g.Record(kDest, 4, 10, kOut);
  EXPECT_EQ(AppendUnicodeToString(g, kDest, kIn), kStatusSuccess);
  EXPECT_EQ(g.Units(kOut, 5), std::u16string(u"abde\0", 5));
  EXPECT_EQ(Get(g, kDest).length, 8);
  g.Poison(kOut + 4, 8);
  g.Record(kDest, 4, 8, kOut);
  EXPECT_EQ(AppendUnicodeToString(g, kDest, kIn), kStatusSuccess);
  EXPECT_EQ(g.At(kOut + 8)[0], 0xCC);
  EXPECT_EQ(AppendUnicodeToString(g, kDest, kIn), kStatusBufferTooSmall);
  EXPECT_EQ(AppendUnicodeToString(g, kDest, 0), kStatusSuccess);  // nothing changes
  EXPECT_EQ(Get(g, kDest), (Fields{8, 8, kOut}));
  g.Poison(kDataEnd - 4, 4, 'z');
  // The destination is full at this point, yet the status is about the source: an unterminated
  // text is reported ahead of the missing room.
  EXPECT_EQ(AppendUnicodeToString(g, kDest, kDataEnd - 4), kStatusInvalidParameter);  // unterminated
}

TEST(RtlStrings, CompareAndEqual) {
  FakeGuest g;
  // Writes a text without a terminator and a record whose two lengths equal its size. An empty
  // text still gets a valid buffer address, which is why two such strings compare as equal.
  auto make = [&](uint32_t record, uint32_t buffer, const std::string& text) {
    g.Bytes(buffer, text);
    g.Record(record, uint16_t(text.size()), uint16_t(text.size()), buffer);
  };
  struct Case {
    std::string a, b;
    bool insensitive;
    // The exact result, not just its sign: the difference of the first differing characters, or
    // else of the lengths. "abc" against "ABC" gives 97 - 65 = 32 and "abc" against "ab" gives 3 -
    // 2 = 1. Bytes count as unsigned, so 'a' against 0xFF is 97 - 255 = -158.
    int32_t compare;
  } cases[] = {
      {"abc", "ABD", true, -1}, {"abc", "ab", false, 1}, {"abc", "ABC", false, 32}, {"abc", "ABC", true, 0},
      {"", "", false, 0},       {"\xE9", "\xC9", true, 0x20}, {"a", "\xFF", false, 'a' - 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    make(kDest, kOut, c.a);
    make(kSrc, kIn, c.b);
    EXPECT_EQ(CompareStrings(g, kDest, kSrc, c.insensitive), c.compare);
    EXPECT_EQ(EqualStrings(g, kDest, kSrc, c.insensitive), c.compare == 0);
  }
  g.Units(kOut, u"ab\u263A");
  g.Record(kDest, 6, 6, kOut);
  g.Units(kIn, u"AB");
  g.Record(kSrc, 5, 5, kIn);  // an odd Length counts whole units
  // Ignoring case, the first two units match, and the result is the difference in units, 3 - 2,
  // not in bytes.
  EXPECT_EQ(CompareUnicodeStrings(g, kDest, kSrc, true), 1);
  EXPECT_EQ(CompareUnicodeStrings(g, kDest, kSrc, false), 'a' - 'A');
  g.Record(kDest, 4, 4, kOut);
  // Lengths 4 and 5 both mean two units, so the odd byte does not make the strings unequal.
  EXPECT_TRUE(EqualUnicodeStrings(g, kDest, kSrc, true));
  EXPECT_FALSE(EqualUnicodeStrings(g, kDest, kSrc, false));

  // Unreadable strings read as empty, and equal nothing (not even each other).
  g.Record(kSrc, 0, 0, 0);
  g.Record(kDest, 4, 4, kWild);
  EXPECT_EQ(CompareStrings(g, kDest, kSrc, false), 0);
  // A comparison result of 0 does not prove equality: CompareStrings cannot report an unreadable
  // string, while EqualStrings answers false for the same pair. The match between the two in the
  // loop above holds for readable strings.
  EXPECT_FALSE(EqualStrings(g, kDest, kSrc, false));
  EXPECT_FALSE(EqualUnicodeStrings(g, kWild, kWild, false));
  EXPECT_EQ(CompareUnicodeStrings(g, kWild, kSrc, false), 0);
}

TEST(RtlCharacters, OnlyAsciiLettersChangeCase) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    EXPECT_EQ(UpperChar(uint8_t(c)), lower ? c - 32 : c);
    EXPECT_EQ(LowerChar(uint8_t(c)), upper ? c + 32 : c);
  }
  EXPECT_EQ(UpcaseUnit(u'q'), u'Q');
  EXPECT_EQ(UpcaseUnit(0xE9), 0xE9);
  // The low byte, 0x61, is 'a'. A conversion that looked at that byte alone would change this
  // unit.
  EXPECT_EQ(UpcaseUnit(0x0161), 0x0161);  // not below 128
  EXPECT_EQ(DowncaseUnit(u'Q'), u'q');
  EXPECT_EQ(DowncaseUnit(0x0141), 0x0141);  // 0x41 + 0x100 is not "A"
}

TEST(RtlTextConversions, MultiByteAndUnicode) {
  FakeGuest g;
  const uint32_t written = kData + 0x80;
  g.Bytes(kIn, "ab\xE9\xFF");
  g.Poison(kOut, 16);
  // The capacity is in bytes, so 7 holds three whole units and the fourth character is dropped.
  // That still counts as success; the caller learns of the cut from the 6 stored at written.
  EXPECT_EQ(MultiByteToUnicodeN(g, kOut, 7, written, kIn, 4), kStatusSuccess);  // capacity 7: three units
  EXPECT_EQ(g.Units(kOut, 3), u"ab\u00e9");
  EXPECT_EQ(g.At(kOut + 6)[0], 0xCC);  // no terminator
  EXPECT_EQ(g.Get32(written), 6u);
  // A count address of 0 means the count is not wanted. Any other address has to be guest memory,
  // as the kWild case below shows.
  EXPECT_EQ(MultiByteToUnicodeN(g, kOut, 100, 0, kIn, 4), kStatusSuccess);
  EXPECT_EQ(g.Units(kOut, 4), u"ab\u00e9\u00ff");

  g.Units(kIn, u"a\u263Ab\u00e9");
  g.Poison(kOut, 16);
  EXPECT_EQ(UnicodeToMultiByteN(g, kOut, 16, written, kIn, 7, false), kStatusSuccess);  // 3 whole units
  EXPECT_EQ(g.Bytes(kOut, 4), "a?b\xCC");
  EXPECT_EQ(g.Get32(written), 3u);
  // Two bytes of room take "A?". The 'b' behind them is left over from the call before, as the
  // buffer is not poisoned in between, and shows that writing stopped at the capacity.
  EXPECT_EQ(UnicodeToMultiByteN(g, kOut, 2, written, kIn, 8, true), kStatusSuccess);
  EXPECT_EQ(g.Bytes(kOut, 3), "A?b");
  EXPECT_EQ(g.Get32(written), 2u);
  EXPECT_EQ(UnicodeToMultiByteN(g, kOut, 16, 0, kIn, 8, true), kStatusSuccess);
  EXPECT_EQ(g.Bytes(kOut, 4), "A?B\xE9");

  // The sizes follow from the input length: 9 bytes become 9 units or 18 bytes, and 9 bytes of
  // 16-bit text hold 4 whole units.
  EXPECT_EQ(MultiByteToUnicodeSize(g, written, kIn, 9), kStatusSuccess);
  EXPECT_EQ(g.Get32(written), 18u);
  EXPECT_EQ(UnicodeToMultiByteSize(g, written, kIn, 9), kStatusSuccess);
  EXPECT_EQ(g.Get32(written), 4u);

  // Wild outputs, inputs and count pointers.
  g.Poison(kDataEnd - 4, 4);
  // A marker for the failing calls: each must leave the count alone, which the check for 1234 at
  // the end confirms for all of them together.
  g.Put32(written, 1234);
  EXPECT_EQ(MultiByteToUnicodeN(g, kDataEnd - 4, 8, written, kIn, 4), kStatusInvalidParameter);
  EXPECT_EQ(MultiByteToUnicodeN(g, kOut, 8, written, kDataEnd - 2, 4), kStatusInvalidParameter);
  EXPECT_EQ(MultiByteToUnicodeN(g, kOut, 8, kWild, kIn, 4), kStatusInvalidParameter);
  EXPECT_EQ(UnicodeToMultiByteN(g, kDataEnd - 2, 8, written, kIn, 8, false), kStatusInvalidParameter);
  EXPECT_EQ(UnicodeToMultiByteN(g, kOut, 8, written, kWild, 8, false), kStatusInvalidParameter);
  EXPECT_EQ(MultiByteToUnicodeSize(g, kWild, kIn, 1), kStatusInvalidParameter);
  // Address 0 is refused here, although the converting calls accept it, because the count is the
  // sole result of a size call.
  EXPECT_EQ(UnicodeToMultiByteSize(g, 0, kIn, 1), kStatusInvalidParameter);
  EXPECT_EQ(g.Bytes(kDataEnd - 4, 4), std::string(4, '\xCC'));
  EXPECT_EQ(g.Get32(written), 1234u);
  // Nothing to convert: nothing is touched, so any pointers will do.
  EXPECT_EQ(MultiByteToUnicodeN(g, kWild, 0, 0, kWild, 5), kStatusSuccess);
}

TEST(RtlIntegers, CharToInteger) {
  FakeGuest g;
  const uint32_t value = kData + 0x80;
  struct Case {
    std::string text;
    uint32_t base, status;
    int32_t value;
  } cases[] = {
      {"  -0x1A", 0, kStatusSuccess, -26},
      {"  -0x1A", 16, kStatusSuccess, 0},  // the x ends the number after the 0
      {"0b101", 0, kStatusSuccess, 5},
      {"0o17", 0, kStatusSuccess, 15},
      {"0X1f", 0, kStatusSuccess, 31},
      {"0", 0, kStatusSuccess, 0},
      {"0z9", 0, kStatusSuccess, 0},  // base 10, and z ends the number
      {"\t\r\n +42abc", 10, kStatusSuccess, 42},
      {"fF", 16, kStatusSuccess, 255},
      {"129", 8, kStatusSuccess, 10},  // 9 is not an octal digit
      {"4294967297", 10, kStatusSuccess, 1},  // 32-bit wrapping
      {"-", 0, kStatusSuccess, 0},
      {"", 10, kStatusSuccess, 0},
      {"12", 3, kStatusInvalidParameter, 0x5A5A},
      {"12", 17, kStatusInvalidParameter, 0x5A5A},
      {"12", 1, kStatusInvalidParameter, 0x5A5A},
  };
  // Base 0 takes the base from a 0x, 0o or 0b prefix and falls back to 10. "  -0x1A" skips the
  // blanks, notes the sign, picks 16 and gives -26. "129" in base 8 stops at the 9 with 1 * 8 + 2
  // = 10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " base " + std::to_string(c.base));
    g.Bytes(kIn, c.text + '\0');
    // The marker tells a stored 0 from no store at all: text without digits succeeds and writes 0,
    // while a bad base leaves 0x5A5A in place.
    g.Put32(value, 0x5A5A);
    EXPECT_EQ(CharToInteger(g, kIn, c.base, value), c.status);
    EXPECT_EQ(int32_t(g.Get32(value)), c.value);

    // The same through a UNICODE_STRING (no terminator needed).
    const std::u16string units(c.text.begin(), c.text.end());
    // Units of the previous case stay behind a shorter text, so Length alone must end the number.
    // "-" is followed by the rest of "4294967297" and would read as -294967297 if Length were
    // ignored.
    g.Units(kOut, units);
    g.Record(kDest, uint16_t(2 * units.size()), uint16_t(2 * units.size()), kOut);
    g.Put32(value, 0x5A5A);
    EXPECT_EQ(UnicodeStringToInteger(g, kDest, c.base, value), c.status);
    EXPECT_EQ(int32_t(g.Get32(value)), c.value);
  }
  // Units above 255 are no digits, even when their low byte is one.
  g.Units(kOut, u"1\u0132");
  g.Record(kDest, 4, 4, kOut);
  // The low byte of U+0132 is 0x32, the digit 2; cutting units to bytes would give 12 instead of
  // 1.
  EXPECT_EQ(UnicodeStringToInteger(g, kDest, 10, value), kStatusSuccess);
  EXPECT_EQ(g.Get32(value), 1u);
  // Length counts: characters after it are not read.
  g.Units(kOut, u"123");
  g.Record(kDest, 4, 6, kOut);
  EXPECT_EQ(UnicodeStringToInteger(g, kDest, 10, value), kStatusSuccess);
  EXPECT_EQ(g.Get32(value), 12u);

  // Wild texts, strings and value pointers.
  g.Bytes(kIn, std::string("7\0", 2));
  EXPECT_EQ(CharToInteger(g, kWild, 10, value), kStatusInvalidParameter);
  EXPECT_EQ(CharToInteger(g, 0, 10, value), kStatusInvalidParameter);
  EXPECT_EQ(CharToInteger(g, kIn, 10, kDataEnd - 2), kStatusInvalidParameter);
  EXPECT_EQ(UnicodeStringToInteger(g, kWild, 10, value), kStatusInvalidParameter);
  g.Record(kDest, 8, 8, kDataEnd - 4);
  EXPECT_EQ(UnicodeStringToInteger(g, kDest, 10, value), kStatusInvalidParameter);
  // A text that ends where the guest's memory does.
  g.Bytes(kDataEnd - 2, "42");
  // The end of guest memory ends the number like a terminator would, so both digits count.
  EXPECT_EQ(CharToInteger(g, kDataEnd - 2, 10, value), kStatusSuccess);
  EXPECT_EQ(g.Get32(value), 42u);
}

TEST(RtlIntegers, IntegerToText) {
  FakeGuest g;
  struct Case {
    // length is the size of the output buffer in bytes. A terminator is added if there is room:
    // 255 in base 16 fills 2 bytes with "FF", gets a zero with 3, and fails with 1, leaving the
    // buffer untouched.
    uint32_t value, base, length, status;
    std::string written;  // the first 12 bytes of the output afterwards
  } cases[] = {
      {255, 16, 2, kStatusSuccess, "FF" + std::string(10, '\xCC')},
      {255, 16, 3, kStatusSuccess, std::string("FF\0", 3) + std::string(9, '\xCC')},
      {255, 16, 1, kStatusBufferOverflow, std::string(12, '\xCC')},
      {0xFFFFFFFF, 10, 11, kStatusSuccess, std::string("4294967295\0\xCC", 12)},
      {0xFFFFFFFF, 0, 10, kStatusSuccess, "4294967295\xCC\xCC"},
      {5, 2, 8, kStatusSuccess, std::string("101\0", 4) + std::string(8, '\xCC')},
      {0, 8, 1, kStatusSuccess, "0" + std::string(11, '\xCC')},
      {10, 1, 8, kStatusInvalidParameter, std::string(12, '\xCC')},
      {10, 17, 8, kStatusInvalidParameter, std::string(12, '\xCC')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
    g.Poison(kOut, 12);
    EXPECT_EQ(IntegerToChar(g, c.value, c.base, c.length, kOut), c.status);
    EXPECT_EQ(g.Bytes(kOut, 12), c.written);
  }
  g.Poison(kDataEnd - 2, 2);
  // Four digits are needed and 2 bytes exist, although the given length says 8. The poison check
  // below shows that not even the first digits are written.
  EXPECT_EQ(IntegerToChar(g, 1234, 10, 8, kDataEnd - 2), kStatusInvalidParameter);
  EXPECT_EQ(IntegerToChar(g, 1234, 10, 8, 0), kStatusInvalidParameter);
  EXPECT_EQ(g.Bytes(kDataEnd - 2, 2), "\xCC\xCC");

  struct UnicodeCase {
    uint16_t maximum;
    uint32_t status;
    bool terminated;
  } unicode_cases[] = {{8, kStatusSuccess, true}, {6, kStatusSuccess, false}, {5, kStatusBufferTooSmall, false}};
  // 0xABC makes three digits, 6 bytes. A maximum of 8 adds the terminator, 6 does not, and 5 fails
  // with a different status than IntegerToChar uses for a short buffer.
  for (const UnicodeCase& c : unicode_cases) {
    SCOPED_TRACE(c.maximum);
    g.Poison(kOut, 12);
    g.Record(kDest, 0, c.maximum, kOut);
    EXPECT_EQ(IntegerToUnicodeString(g, 0xABC, 16, kDest), c.status);
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(g.Bytes(kOut, 12), std::string(12, '\xCC'));
      EXPECT_EQ(Get(g, kDest).length, 0);
      continue;
    }
    EXPECT_EQ(g.Units(kOut, 3), u"ABC");
    EXPECT_EQ(Get(g, kDest).length, 6);
    EXPECT_EQ(g.At(kOut + 6)[0], c.terminated ? 0 : 0xCC);
  }
  EXPECT_EQ(IntegerToUnicodeString(g, 1, 10, kWild), kStatusInvalidParameter);
  g.Record(kDest, 0, 8, kDataEnd - 2);
  // The single digit would fit into the last two bytes, but a maximum of 8 also calls for a
  // terminator, and that would lie past the end of guest memory.
  EXPECT_EQ(IntegerToUnicodeString(g, 1, 10, kDest), kStatusInvalidParameter);
  EXPECT_EQ(IntegerToUnicodeString(g, 1, 1, kDest), kStatusInvalidParameter);
}

TEST(RtlStatus, ToDosError) {
  struct Case {
    uint32_t status, error;
  } cases[] = {
      {0x00000000, 0},    {0x00000102, 1460}, {0x00000103, 997}, {0x80000006, 18},  {0xC0000002, 120},
      {0xC0000008, 6},    {0xC000000D, 87},   {0xC000000F, 2},   {0xC0000034, 2},   {0xC0000011, 38},
      {0xC0000017, 8},    {0xC0000022, 5},    {0xC00000BA, 5},   {0xC0000121, 5},   {0xC0000023, 122},
      {0xC0000033, 123},  {0xC0000035, 183},  {0xC000003A, 3},   {0xC000007F, 112}, {0xC000009D, 1167},
      {0xC00000BB, 50},   {0xC0000103, 267},
      // Not in the table.
      {0xC0000001, 317},  {0x00000001, 0},    {0x3FFFFFFF, 0},   {0x40000000, 317}, {0x80000005, 317},
  };
  // Codes in the table come first, even low ones such as 0x00000102. For the rest the top two bits
  // decide: up to 0x3FFFFFFF the result is 0, from 0x40000000 on it is 317. Several codes share an
  // error, so the mapping cannot be reversed.
  for (const Case& c : cases) EXPECT_EQ(kernel::NtStatusToDosError(c.status), c.error) << std::hex << c.status;
}

}  // namespace
