// The guest formatter: the conversion table, argument consumption from the
// guest stack, and its bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/guest_format.h"
#include "kernel/tests/rtl_fake_guest.h"

namespace {

using test::FakeGuest;
using test::kData;
using test::kDataEnd;

constexpr uint32_t kArgs = kData + 0x800;   // the guest's argument slots
constexpr uint32_t kText = kData + 0x2000;  // "ab"
constexpr uint32_t kWide = kData + 0x2010;  // u"w\u00e9\u263A"
constexpr uint32_t kAnsi = kData + 0x2020;  // ANSI_STRING {3, 8, "xyz..."}
constexpr uint32_t kUni = kData + 0x2030;   // UNICODE_STRING {4, 8, u"ab"}
constexpr uint32_t kWild = 0x50000000;

uint32_t Lo(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return uint32_t(bits);
}
uint32_t Hi(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return uint32_t(bits >> 32);
}

struct Fixture {
  FakeGuest g;
  Fixture() {
    g.Bytes(kText, std::string("ab\0", 3));
    g.Units(kWide, std::u16string(u"w\u00e9\u263A\0", 4));
    g.Bytes(kAnsi + 8, "xyzXYZ");
    g.Record(kAnsi, 3, 8, kAnsi + 8);
    g.Units(kUni + 8, u"ab");
    g.Record(kUni, 4, 8, kUni + 8);
  }
  std::string Format(const std::string& format, const std::vector<uint32_t>& args) {
    for (size_t i = 0; i < args.size(); ++i) g.Put32(kArgs + 4 * uint32_t(i), args[i]);
    g.Put32(kArgs + 4 * uint32_t(args.size()), 0xEEEEEEEE);  // what an over-reading conversion would show
    return kernel::FormatGuestArguments(g, format, kArgs);
  }
};

TEST(GuestFormat, ConversionTable) {
  Fixture f;
  struct Case {
    const char* format;
    std::vector<uint32_t> args;
    const char* expected;
  } cases[] = {
      // Integers: one 32-bit slot, whatever "l", "h" or "I" say.
      {"%d|%i|%u", {uint32_t(-7), 42, uint32_t(-1)}, "-7|42|4294967295"},
      {"%x|%X|%o|%#x|%#o|%#X", {0xBEEF, 0xBEEF, 8, 255, 8, 0}, "beef|BEEF|10|0xff|010|0"},
      {"%lu %hd %ld %Id %I32x", {7, 0xFFFF, uint32_t(-3), 5, 0xAB}, "7 -1 -3 5 ab"},
      {"%hu %hhd %hhx", {0x12345, 0x1FF, 0x1AB}, "9029 -1 ab"},
      {"%p %8p", {0x1234ABCD, 0xAB}, "1234abcd       ab"},
      // Two slots for 64-bit integers.
      {"%lld|%I64x|%d", {0xFFFFFFFE, 0xFFFFFFFF, 0x89ABCDEF, 0x01234567, 9}, "-2|123456789abcdef|9"},
      // Flags, width, precision, "*".
      {"[%5d][%-5d][%05d][%+d][% d][%.3d][%8.3d][%-+6d]", {42, 42, 42, 42, 42, 7, uint32_t(-7), 1},
       "[   42][42   ][00042][+42][ 42][007][    -007][+1    ]"},
      {"[%.0d][%.0x][%#.0o][%5.0u]", {0, 0, 0, 0}, "[][][0][     ]"},
      {"[%*d][%-*d][%*d][%.*d]", {4, 1, 4, 2, uint32_t(-4), 3, 3, 5}, "[   1][2   ][3   ][005]"},
      {"[%08x][%#08x][%-08x]", {0xAB, 0xAB, 0xAB}, "[000000ab][0x0000ab][ab      ]"},
      // Characters and texts.
      {"%c%c%lc%C%hC", {'h', 0x169, 0xE9, 0x263A, 'k'}, "hi\xE9?k"},
      {"[%s][%5s][%-4s|][%.1s]", {kText, kText, kText, kText}, "[ab][   ab][ab  |][a]"},
      {"[%S][%ls][%ws][%hS][%.2S]", {kWide, kWide, kWide, kText, kWide}, "[w\xE9?][w\xE9?][w\xE9?][ab][w\xE9]"},
      {"[%s][%s][%S]", {0, kWild, kWild}, "[][][]"},
      {"[%Z][%wZ][%lZ][%.2Z][%Z]", {kAnsi, kUni, kUni, kAnsi, 0}, "[xyz][ab][ab][xy][]"},
      // Doubles: two slots.
      {"%d-%5.2f-%s", {7, Lo(1.5), Hi(1.5), kText}, "7- 1.50-ab"},
      {"%f|%.0f|%#.0f|%e|%E", {Lo(2.5), Hi(2.5), Lo(2.5), Hi(2.5), Lo(3.0), Hi(3.0), Lo(1234.5), Hi(1234.5),
                               Lo(-0.00012), Hi(-0.00012)},
       "2.500000|2|3.|1.234500e+03|-1.200000E-04"},
      {"%g|%g|%g|%g|%G|%#g|%.3g", {Lo(100000.0), Hi(100000.0), Lo(1e6), Hi(1e6), Lo(0.0001), Hi(0.0001),
                                   Lo(0.00001), Hi(0.00001), Lo(1e-10), Hi(1e-10), Lo(1.5), Hi(1.5),
                                   Lo(3.14159), Hi(3.14159)},
       "100000|1e+06|0.0001|1e-05|1E-10|1.50000|3.14"},
      {"[%+08.2f][%-8.1f][% .1f][%08.1f]", {Lo(3.14159), Hi(3.14159), Lo(2.0), Hi(2.0), Lo(2.0), Hi(2.0),
                                              Lo(-2.0), Hi(-2.0)},
       "[+0003.14][2.0     ][ 2.0][-00002.0]"},
      {"%f %F %5.1f %e", {0, 0x7FF00000, 0, 0xFFF00000, 0, 0x7FF80000, 0, 0xFFF00000}, "inf -INF   nan -inf"},
      // Percent, %n, unknown conversions, and a format that ends in a conversion.
      {"100%% sure", {}, "100% sure"},
      {"100%", {}, "100"},
      {"a%5.2", {}, "a"},
      {"%n%d", {kData, 5}, "5"},
      {"[%y][%5k][%q]%d", {6}, "[%y][%5k][%q]6"},
      {"[%l5d][%.-d]%d", {8}, "[%l5d][%.-d]8"},  // size prefix before the width: not a conversion
  };
  for (const Case& c : cases) EXPECT_EQ(f.Format(c.format, c.args), c.expected) << c.format;
}

TEST(GuestFormat, NothingIsWrittenThroughN) {
  Fixture f;
  f.g.Put32(kData + 0x40, 0x12345678);
  EXPECT_EQ(f.Format("abc%n", {kData + 0x40}), "abc");
  EXPECT_EQ(f.g.Get32(kData + 0x40), 0x12345678u);
}

TEST(GuestFormat, Bounds) {
  Fixture f;
  // A text argument: at most 256 characters, and it ends where the guest's memory does.
  f.g.Poison(kData + 0x4000, 300, 'L');
  f.g.At(kData + 0x4000 + 300)[0] = 0;
  EXPECT_EQ(f.Format("%s", {kData + 0x4000}), std::string(256, 'L'));
  f.g.Poison(kDataEnd - 5, 5, 'E');
  EXPECT_EQ(f.Format("%s|", {kDataEnd - 5}), "EEEEE|");
  EXPECT_EQ(f.Format("%S|", {kDataEnd - 5}), "??|");  // two whole units, then the end
  // A counted string whose buffer runs off the end shows what is there.
  f.g.Record(kData + 0x60, 40, 40, kDataEnd - 5);
  EXPECT_EQ(f.Format("%Z|", {kData + 0x60}), "EEEEE|");
  // One field: at most 511 characters, whatever the width or precision.
  EXPECT_EQ(f.Format("%9999d", {1}).size(), 511u);
  EXPECT_EQ(f.Format("%.9999d|", {1}), std::string(510, '0') + "1|");
  EXPECT_EQ(f.Format("%.500f", {Lo(1e308), Hi(1e308)}).size(), 511u);
  EXPECT_EQ(f.Format("%*d|", {0x7FFFFFFF, 1}).size(), 512u);
  // Argument slots beyond the guest's memory read as 0.
  f.g.Put32(kDataEnd - 4, 9);
  EXPECT_EQ(kernel::FormatGuestArguments(f.g, "%d %x", kDataEnd - 4), "9 0");
}

TEST(GuestFormat, FormatFromGuestMemory) {
  Fixture f;
  std::string out;
  f.g.Bytes(kData + 0x3000, std::string("line %d\r\n\n\0", 11));
  f.g.Put32(kArgs, 3);
  kernel::FormatGuestText(f.g, out, kData + 0x3000, kArgs, true);
  EXPECT_EQ(out, "line 3");
  kernel::FormatGuestText(f.g, out, kData + 0x3000, kArgs, false);
  EXPECT_EQ(out, "line 3\r\n\n");
  kernel::FormatGuestText(f.g, out, 0, kArgs, true);
  EXPECT_EQ(out, "");
  kernel::FormatGuestText(f.g, out, kWild, kArgs, true);
  EXPECT_EQ(out, "");
  // The format is read up to 4096 bytes.
  f.g.Poison(kData + 0x5000, 5000, 'f');
  f.g.At(kData + 0x5000 + 5000)[0] = 0;
  kernel::FormatGuestText(f.g, out, kData + 0x5000, kArgs, false);
  EXPECT_EQ(out, std::string(4096, 'f'));
}

}  // namespace
