/*
 * Turns a guest printf call into a host string without passing the guest's format to the host's
 * printf. FormatGuestText reads the format from guest memory and hands it to FormatGuestArguments,
 * which cuts it to the limit and runs a one-shot Formatter over it. Run copies plain characters
 * and sends each conversion to Convert; Parse fills a Spec, a handler fetches the argument and
 * builds the body, and Field pads it onto the output. All handlers share one argument cursor, so
 * each must take exactly the slots its conversion owns, or every later argument is misread.
 */
#include "kernel/guest_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kernel {

namespace {

// How much of an integer argument counts. Only Long64 takes two slots; the narrower sizes still
// take a whole one and drop its upper bits.
enum class Size { Default, Char, Short, Long64 };

// One parsed conversion. "h" sets both `size` and `narrow`, since integers look at the first and C
// and S at the second.
struct Spec {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  uint32_t width = 0;
  // None and 0 must stay apart: "%d" of 0 prints "0", while "%.0d" of 0 prints nothing.
  int32_t precision = -1;  // -1: none
  Size size = Size::Default;
  bool wide = false, narrow = false;  // l/w, h for characters and texts
};

// Characters that may stand between "%" and the conversion.
bool IsSpecCharacter(char c) { return std::strchr("-+ #0123456789.lhIw*", c) != nullptr && c != '\0'; }

// Widths and precisions beyond a field's limit change nothing.
constexpr uint32_t kNumberCap = 100000;

// Good for one Run, which moves the output away. It keeps a reference to the guest access, which
// must outlive it.
class Formatter {
 public:
  Formatter(const GuestAccess& guest, uint32_t arguments) : guest_(guest), next_(arguments) {}

  std::string Run(std::string_view format) {
    size_t i = 0;
    while (i < format.size()) {
      const char c = format[i];
      if (c != '%') {
        out_.push_back(c);
        ++i;
        continue;
      }
      // Stops at the first character that cannot belong to a specification, which is taken as the
      // conversion. For "%-5ld" Convert receives "%-5l" and 'd'.
      size_t end = i + 1;
      while (end < format.size() && IsSpecCharacter(format[end])) ++end;
      if (end >= format.size()) break;  // the format ends inside a conversion
      Convert(format.substr(i, end - i), format[end]);
      i = end + 1;
    }
    return std::move(out_);
  }

 private:
  // The cursor moves on even when the load fails, so the arguments after an unreadable slot keep
  // their places.
  uint32_t Next32() {
    uint32_t value = 0;
    LoadGuest(guest_, next_, value);  // an argument slot the guest does not have reads 0
    next_ += 4;
    return value;
  }
  // The low half lies in the lower slot. Reading it in a statement of its own fixes the order of
  // the two calls, which the operands of "|" would not.
  uint64_t Next64() {
    const uint64_t low = Next32();
    return low | uint64_t(Next32()) << 32;
  }

  // Parses the characters between "%" and the conversion (the "%" included);
  // false when they do not form flags, width, precision and a size prefix.
  bool Parse(std::string_view text, Spec& spec) {
    // Starts behind the "%". Flags may come in any order and repeat; a leading 0 is always taken
    // as a flag, so "%08d" gives zero padding and a width of 8.
    size_t i = 1;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '-') spec.left = true;
      else if (c == '+') spec.plus = true;
      else if (c == ' ') spec.space = true;
      else if (c == '#') spec.alternate = true;
      else if (c == '0') spec.zero = true;
      else break;
    }
    // Capping after every digit keeps the product far below the 32-bit limit however long the
    // number is. No digits at all give 0, so "%.f" has precision 0.
    auto number = [&](uint32_t& value) {
      value = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = std::min(value * 10 + (text[i++] - '0'), kNumberCap);
    };
    // The arguments of "*" are taken only once the whole conversion parses.
    bool star_width = false, star_precision = false;
    if (i < text.size() && text[i] == '*') {
      star_width = true;
      ++i;
    } else {
      number(spec.width);
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      if (i < text.size() && text[i] == '*') {
        star_precision = true;
        ++i;
      } else {
        uint32_t precision;
        number(precision);
        spec.precision = int32_t(precision);
      }
    }
    // Whatever is left must be exactly one known prefix or nothing. "%5-d" leaves "-" here and is
    // refused.
    const std::string_view prefix = text.substr(i);
    if (prefix == "hh") spec.size = Size::Char;
    else if (prefix == "h") spec.size = Size::Short, spec.narrow = true;
    else if (prefix == "ll" || prefix == "I64") spec.size = Size::Long64;
    else if (prefix == "l" || prefix == "w") spec.wide = true;
    else if (!prefix.empty() && prefix != "I" && prefix != "I32") return false;
    // Width comes before precision, and both before the value, as the caller pushed them. A
    // negative width means left alignment with its magnitude; the unsigned subtraction also holds
    // for the lowest int32, where a signed negation would overflow.
    if (star_width) {
      const int32_t width = int32_t(Next32());
      if (width < 0) spec.left = true;
      spec.width = std::min<uint32_t>(width < 0 ? 0u - uint32_t(width) : uint32_t(width), kNumberCap);
    }
    // A negative precision from an argument counts as none given, as in C.
    if (star_precision) {
      const int32_t precision = int32_t(Next32());
      spec.precision = precision < 0 ? -1 : int32_t(std::min<uint32_t>(uint32_t(precision), kNumberCap));
    }
    return true;
  }

  void Convert(std::string_view text, char conversion) {
    // Tested ahead of Parse, so even "%*%" prints a percent sign and takes no argument.
    if (conversion == '%') {
      out_.push_back('%');
      return;
    }
    // Unknown conversions must leave before Parse, which would take the arguments of "*" and shift
    // all that follow.
    if (!std::strchr("diuoxXpcCsSZeEfFgGn", conversion)) {
      Literal(text, conversion);
      return;
    }
    Spec spec;
    if (!Parse(text, spec)) {
      Literal(text, conversion);
      return;
    }
    switch (conversion) {
      case 'd': case 'i': Signed(spec); break;
      case 'u': case 'o': case 'x': case 'X': Unsigned(spec, conversion); break;
      // The size is reset so that "%llp" still takes a single slot.
      case 'p': spec.size = Size::Default; Unsigned(spec, 'x'); break;
      case 'c': Character(spec, spec.wide); break;
      // C and S are wide unless "h" is given, the reverse of c and s, which are narrow unless "l"
      // or "w" is.
      case 'C': Character(spec, !spec.narrow); break;
      case 's': Text(spec, spec.wide); break;
      case 'S': Text(spec, !spec.narrow); break;
      case 'Z': Counted(spec); break;
      case 'n': Next32(); break;  // the pointer is taken, nothing is written
      default: Floating(spec, conversion); break;
    }
  }

  void Literal(std::string_view text, char conversion) {
    out_.append(text);
    out_.push_back(conversion);
  }

  // Appends sign/prefix and body padded to the width: spaces on the left
  // (or right for "-"), or zeros between prefix and body when `zero_pad`.
  void Field(const std::string& prefix, const std::string& body, const Spec& spec, bool zero_pad) {
    std::string field;
    const size_t length = prefix.size() + body.size();
    const size_t pad = spec.width > length ? spec.width - length : 0;
    if (spec.left) {
      field = prefix + body + std::string(pad, ' ');
    } else if (zero_pad) {
      field = prefix + std::string(pad, '0') + body;
    } else {
      field = std::string(pad, ' ') + prefix + body;
    }
    // The cut falls on the right end: "%600d" of 7 leaves 511 spaces and loses the digit.
    if (field.size() > kGuestFormatFieldLimit) field.resize(kGuestFormatFieldLimit);
    out_ += field;
  }

  // Writes the value without sign or prefix and fills it with zeros up to the precision. The
  // longest case, 64 bits in octal, has 22 digits, so the buffer suffices and the subtraction for
  // the zeros cannot wrap.
  std::string Digits(uint64_t value, unsigned base, bool upper, const Spec& spec) {
    std::string digits;
    if (!(value == 0 && spec.precision == 0)) {
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, int(base));
      digits.assign(buffer, result.ptr);
      if (upper) std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) { return char(std::toupper(c)); });
    }
    if (spec.precision > 0 && digits.size() < size_t(spec.precision))
      digits.insert(0, std::min<size_t>(size_t(spec.precision), kGuestFormatFieldLimit) - digits.size(), '0');
    return digits;
  }

  // The casts keep the low bits and their sign: "%hhd" of 0x1FF prints -1.
  void Signed(const Spec& spec) {
    int64_t value;
    switch (spec.size) {
      case Size::Char: value = int8_t(Next32()); break;
      case Size::Short: value = int16_t(Next32()); break;
      case Size::Long64: value = int64_t(Next64()); break;
      default: value = int32_t(Next32()); break;
    }
    // Negating as unsigned gives the right magnitude for the lowest int64 too, which has no
    // positive counterpart.
    const uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    const std::string sign = value < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    // A precision switches zero padding off, as in C: "%08.3d" of 5 gives five spaces and "005".
    Field(sign, Digits(magnitude, 10, false, spec), spec, spec.zero && !spec.left && spec.precision < 0);
  }

  void Unsigned(const Spec& spec, char conversion) {
    uint64_t value;
    switch (spec.size) {
      case Size::Char: value = uint8_t(Next32()); break;
      case Size::Short: value = uint16_t(Next32()); break;
      case Size::Long64: value = Next64(); break;
      default: value = Next32(); break;
    }
    const unsigned base = conversion == 'o' ? 8 : conversion == 'u' ? 10 : 16;
    std::string digits = Digits(value, base, conversion == 'X', spec);
    std::string prefix;
    // One zero is added only if none leads already: 8 becomes "010", and "%#.0o" of 0 becomes "0"
    // instead of nothing.
    if (spec.alternate && conversion == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
    // Kept apart from the digits so that Field can put zeros between them: "%#06x" of 255 gives
    // "0x00ff".
    if (spec.alternate && value != 0 && base == 16) prefix = conversion == 'X' ? "0X" : "0x";
    Field(prefix, digits, spec, spec.zero && !spec.left && spec.precision < 0);
  }

  static char Latin1(uint16_t unit) { return unit < 256 ? char(unit) : '?'; }

  // The string is built by count, so a character of 0 is a real zero byte in the output and not an
  // end.
  void Character(const Spec& spec, bool wide) {
    const uint32_t value = Next32();
    Field("", std::string(1, wide ? Latin1(uint16_t(value)) : char(value)), spec, false);
  }

  // Counted in characters, not bytes. A precision can lower the limit but never raise it.
  uint32_t TextLimit(const Spec& spec) const {
    return spec.precision >= 0 ? std::min<uint32_t>(uint32_t(spec.precision), kGuestFormatTextLimit)
                               : kGuestFormatTextLimit;
  }

  void Text(const Spec& spec, bool wide) {
    const uint32_t address = Next32();
    const uint32_t limit = TextLimit(spec);
    std::string text;
    // A null pointer gives an empty text, which Field still pads to the width.
    if (address != 0) {
      bool terminated;
      const uint32_t unit = wide ? 2 : 1;
      const uint32_t n = GuestTextUnits(guest_, address, unit, limit, terminated);
      if (n) Append(text, guest_.Span(address, n * unit), n, wide);
    }
    Field("", text, spec, false);
  }

  // ANSI_STRING*, or UNICODE_STRING* when wide: exactly Length bytes (within
  // the text limit), as much of them as is guest memory.
  void Counted(const Spec& spec) {
    const uint32_t address = Next32();
    std::string text;
    CountedString s;
    // A null or unreadable descriptor, or a null buffer, shows as empty text.
    if (address != 0 && LoadGuest(guest_, address, s) && s.buffer != 0) {
      const uint32_t unit = spec.wide ? 2 : 1;
      // The length is in bytes, so a wide string of length 7 has 3 characters; the division after
      // ReadableRun likewise drops a half-readable one.
      const uint32_t n = std::min(s.length / unit, TextLimit(spec));
      const uint32_t readable = ReadableRun(guest_, s.buffer, n * unit) / unit;
      if (readable) Append(text, guest_.Span(s.buffer, readable * unit), readable, spec.wide);
    }
    Field("", text, spec, false);
  }

  // Puts wide units together byte by byte, low byte first, so the guest address needs no
  // alignment.
  static void Append(std::string& text, const uint8_t* p, uint32_t n, bool wide) {
    for (uint32_t i = 0; i < n; ++i) text.push_back(wide ? Latin1(uint16_t(p[2 * i] | p[2 * i + 1] << 8)) : char(p[i]));
  }

  void Floating(const Spec& spec, char conversion) {
    double value;
    const uint64_t bits = Next64();
    std::memcpy(&value, &bits, 8);
    const bool upper = conversion == 'E' || conversion == 'F' || conversion == 'G';
    // Looks at the sign bit rather than comparing with 0, so that negative zero shows its "-".
    const std::string sign = std::signbit(value) ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    // The zero flag is ignored here: "%05f" of infinity is padded with spaces, not "00inf".
    if (!std::isfinite(value)) {
      Field(sign, std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), spec, false);
      return;
    }
    // The sign travels separately, so zero padding goes between it and the digits.
    const double magnitude = std::fabs(value);
    // Precisions beyond what a field can show change nothing visible.
    const int precision = spec.precision < 0 ? 6 : std::min(spec.precision, 400);
    std::string body;
    switch (conversion) {
      case 'f': case 'F': body = Fixed(magnitude, precision, spec.alternate); break;
      case 'e': case 'E': body = Scientific(magnitude, precision, spec.alternate); break;
      default: body = General(magnitude, precision, spec.alternate); break;
    }
    if (upper) std::transform(body.begin(), body.end(), body.begin(), [](char c) { return char(std::toupper(c)); });
    Field(sign, body, spec, spec.zero && !spec.left);
  }

  // std::to_chars always writes "." whatever the host's locale, and adds no terminator; result.ptr
  // marks the end.
  static std::string Chars(double value, std::chars_format format, int precision) {
    char buffer[1024];  // 309 integer digits, the point and 400 decimals fit
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    return std::string(buffer, result.ptr);
  }

  static std::string Fixed(double value, int precision, bool alternate) {
    std::string s = Chars(value, std::chars_format::fixed, precision);
    if (alternate && precision == 0) s += '.';
    return s;
  }

  static std::string Scientific(double value, int precision, bool alternate) {
    std::string s = Chars(value, std::chars_format::scientific, precision);
    // The point belongs before the exponent: "%#.0e" of 3 gives "3.e+00".
    if (alternate && precision == 0) s.insert(s.find('e'), ".");
    return s;
  }

  // C's %g: precision P significant digits (0 counts as 1); fixed when the
  // decimal exponent X satisfies P > X >= -4, else scientific; trailing zeros
  // (and a bare point) removed unless "#".
  static std::string General(double value, int precision, bool alternate) {
    const int p = precision == 0 ? 1 : precision;
    const std::string probe = Chars(value, std::chars_format::scientific, p - 1);
    // The exponent is read from the rounded text, since rounding can raise it: 999999.7 with P = 6
    // becomes 1.00000e+06, so X is 6 and the result is "1e+06".
    const int x = std::atoi(probe.c_str() + probe.find('e') + 1);
    std::string s = (p > x && x >= -4) ? Chars(value, std::chars_format::fixed, p - 1 - x) : probe;
    if (!alternate) {
      const size_t e = s.find('e');
      std::string mantissa = s.substr(0, e), exponent = e == std::string::npos ? "" : s.substr(e);
      // Without a point the zeros are part of the number: 100000 must not shrink to 1.
      if (mantissa.find('.') != std::string::npos) {
        while (mantissa.back() == '0') mantissa.pop_back();
        if (mantissa.back() == '.') mantissa.pop_back();
      }
      s = mantissa + exponent;
    } else if (s.find('.') == std::string::npos) {
      const size_t e = s.find('e');
      s.insert(e == std::string::npos ? s.size() : e, ".");
    }
    return s;
  }

  const GuestAccess& guest_;
  // Guest address of the next argument slot, moved only by Next32.
  uint32_t next_;
  std::string out_;
};

}  // namespace

std::string FormatGuestArguments(const GuestAccess& guest, std::string_view format, uint32_t arguments) {
  return Formatter(guest, arguments).Run(format.substr(0, std::min<size_t>(format.size(), kGuestFormatLimit)));
}

void FormatGuestText(const GuestAccess& guest, std::string& out, uint32_t format_address, uint32_t arguments,
                     bool trim) {
  out = FormatGuestArguments(guest, ReadGuestText(guest, format_address, kGuestFormatLimit), arguments);
  // Trimming follows the formatting, so line ends that came from an argument go as well.
  if (trim)
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
}

}  // namespace kernel
