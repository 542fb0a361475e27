/*
 * Copies the shader text from left to right, taking a whole comment, word or number at each step,
 * so that a replacement cannot start inside a longer token: `bypass` is one word and `0x1f` one
 * number. Each branch moves i to the end of what it has read, which is at least one character on,
 * so the loop ends.
 */
#include "tools/d3dcompiler/source_rewrite.h"

namespace d3dcompiler {
namespace {

bool IsIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || IsDigit(c); }

constexpr std::string_view kInfinity = "asfloat(0x7f800000)";
// Not a keyword to either compiler, and no generated name starts this way.
constexpr std::string_view kPassName = "vkd3d_pass";

}  // namespace

std::string RewriteForVkd3d(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
      const bool line = s[i + 1] == '/';
      size_t end = line ? s.find('\n', i + 2) : s.find("*/", i + 2);
      // A comment with no end runs to the end of the text. A line comment stops before its
      // newline, which the next step copies.
      end = end == std::string_view::npos ? s.size() : end + (line ? 0 : 2);
      out.append(s.substr(i, end - i));
      i = end;
    } else if (IsIdentifierStart(c)) {
      size_t end = i;
      while (end < s.size() && IsIdentifierChar(s[end])) ++end;
      const std::string_view word = s.substr(i, end - i);
      out.append(word == "pass" ? kPassName : word);
      i = end;
    } else if (IsDigit(c)) {
      size_t end = i;
      while (end < s.size() && IsDigit(s[end])) ++end;
      // At the end of the text substr gives an empty view, which does not match. In `t1.#INF` the
      // digit belongs to the word `t1`, so this branch is not reached.
      if (s.substr(end, 5) == ".#INF") {
        out.append(kInfinity);
        end += 5;
      } else {
        // The rest of the number (fraction, exponent, suffix) is copied as it stands.
        while (end < s.size() && (IsIdentifierChar(s[end]) || s[end] == '.')) ++end;
        out.append(s.substr(i, end - i));
      }
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace d3dcompiler
