#include "prepare/command_line.h"

std::wstring QuoteCommandLineArgument(std::wstring_view argument) {
  // Backslashes are literal except in front of a quote: there 2n of them
  // stand for n, and 2n + 1 for n followed by a literal quote. So a run of
  // backslashes is doubled before an embedded quote (which gets one more to
  // escape it) and before the closing quote, and left alone elsewhere.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}
