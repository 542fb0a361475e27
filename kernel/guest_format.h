#pragma once
// The guest's printf-style formatter, behind DbgPrint, RtlSprintf and
// RtlSnprintf.
//
// Guest format strings never reach the host's printf family: every
// conversion is done here, reading its argument from the guest's stack by
// what the conversion takes, and every guest text it shows is read within
// bounds. The conversions:
//
//   d i           signed integer          u o x X   unsigned integer
//   p             as x (32-bit)           c C       one character
//   s S           zero-terminated text    Z         counted string (ANSI_STRING*)
//   e E f F g G   double (8 bytes)        %         a percent sign, no argument
//   n             takes its pointer argument and writes nothing
//
// Flags "-+ #0", a width and a precision (digits or "*", which takes an
// argument) work as in C. Size prefixes: "hh" and "h" narrow an integer, "l"
// and "I32" change nothing (the guest's long is 32 bits), "ll" and "I64"
// take a 64-bit integer in two slots; "l" or "w" make c, s and Z wide, "h"
// makes C and S narrow. Wide characters above 255 show as "?".
//
// Bounds: the format is read up to 4096 bytes, a text argument up to 256
// characters (less with a precision), and one converted field is at most 511
// characters. A conversion this table does not know is copied to the output
// as the text it was, and takes no argument. A format that ends inside a
// conversion (or right after "%") ends the output there.
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/rtl_guest_access.h"

namespace kernel {

constexpr uint32_t kGuestFormatLimit = 4096;
constexpr uint32_t kGuestFormatTextLimit = 256;
constexpr uint32_t kGuestFormatFieldLimit = 511;

// Formats `format` with the arguments that start at guest address
// `arguments` (the first variable argument's stack slot).
std::string FormatGuestArguments(const GuestAccess& guest, std::string_view format, uint32_t arguments);

// Reads the format from guest memory and formats it into `out`; with `trim`,
// trailing carriage returns and line feeds are removed (DbgPrint).
void FormatGuestText(const GuestAccess& guest, std::string& out, uint32_t format_address, uint32_t arguments,
                     bool trim);

// The same over the program's guest space (kernel/rtl_guest_space.cpp).
void FormatGuestString(std::string& out, uint32_t format_address, uint32_t arguments, bool trim);

}  // namespace kernel
