/*
 * Rewrites a matrix swizzle of several components into a vector of single ones: with `float4x4
 * wvp` declared, `wvp._11_22` becomes `float2(wvp._11, wvp._22)`. ExpandMatrixSwizzles stops at
 * each `._` and asks the helpers for the components, the start of the matrix expression and its
 * declared scalar type. They work on characters and do not parse the HLSL; when one of them finds
 * no answer the swizzle stays as it was. Offsets refer to the source throughout, and the output is
 * built beside it.
 */
#include "tools/dxcompiler/matrix_swizzle.h"

#include <cctype>
#include <vector>

namespace dxcompiler {
namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Components of the swizzle at text[at] (just after the '.'), and its length;
// none when it is not a matrix swizzle.
std::vector<std::string> MatrixComponents(const std::string& text, size_t at, size_t& length) {
  std::vector<std::string> components;
  size_t i = at;
  while (i < text.size() && text[i] == '_') {
    size_t digits = i + 1;
    // HLSL has two spellings: `_m00` counts rows and columns from 0 and takes four characters,
    // `_11` counts from 1 and takes three.
    if (digits < text.size() && text[digits] == 'm') {
      if (digits + 2 < text.size() && text[digits + 1] >= '0' && text[digits + 1] <= '3' &&
          text[digits + 2] >= '0' && text[digits + 2] <= '3') {
        components.push_back(text.substr(i, 4));
        i += 4;
        continue;
      }
      return {};
    }
    if (digits + 1 < text.size() && text[digits] >= '1' && text[digits] <= '4' && text[digits + 1] >= '1' &&
        text[digits + 1] <= '4') {
      components.push_back(text.substr(i, 3));
      i += 3;
      continue;
    }
    return {};
  }
  // A letter or digit straight after, as in `._11_22x`, makes it an ordinary member name.
  if (i < text.size() && IsIdentifierChar(text[i])) return {};
  length = i - at;
  return components;
}

// Start of the expression that ends before text[dot]: an identifier with
// member and balanced index parts (wvp, tm[1], s.m[a[2]]); npos for another form.
size_t BaseStart(const std::string& text, size_t dot, size_t& nameStart, size_t& nameEnd) {
  size_t i = dot;
  nameStart = nameEnd = std::string::npos;
  for (;;) {
    // Steps back over index parts, counting brackets so that the inner pair of `m[a[2]]` does not
    // end the search. Several in a row, as in `tm[1][2]`, are taken one by one.
    while (i > 0 && text[i - 1] == ']') {
      int depth = 0;
      size_t j = i;
      do {
        --j;
        if (text[j] == ']') ++depth;
        if (text[j] == '[') --depth;
      } while (j > 0 && depth > 0);
      if (depth != 0) return std::string::npos;
      i = j;
    }
    const size_t end = i;
    while (i > 0 && IsIdentifierChar(text[i - 1])) --i;
    // No name here means another form, such as a call ending in `)`; a leading digit means a
    // number.
    if (i == end || std::isdigit(static_cast<unsigned char>(text[i]))) return std::string::npos;
    if (nameStart == std::string::npos) {  // the matrix is the last name before the swizzle
      nameStart = i;
      nameEnd = end;
    }
    // Goes on through the members: for `s.m` the start is that of `s`, while the name stays `m`.
    if (i > 0 && text[i - 1] == '.') {
      --i;
      continue;
    }
    return i;
  }
}

// The scalar type of the matrix declared as name (e.g. "float" for
// "float4x4 name"), or "" when the text declares no such matrix.
std::string MatrixScalarType(const std::string& text, const std::string& name) {
  static const char* const kScalars[] = {"float", "half", "double", "int", "uint", "bool",
                                         "min16float", "min10float", "min16int", "min12int", "min16uint"};
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    // The name must stand alone with white space before it, so neither `wvp2` nor `xwvp` counts as
    // `wvp`.
    if (at + name.size() < text.size() && IsIdentifierChar(text[at + name.size()])) continue;
    size_t i = at;
    if (i == 0 || !std::isspace(static_cast<unsigned char>(text[i - 1]))) continue;
    while (i > 0 && std::isspace(static_cast<unsigned char>(text[i - 1]))) --i;
    const size_t typeEnd = i;
    while (i > 0 && IsIdentifierChar(text[i - 1])) --i;
    const std::string type = text.substr(i, typeEnd - i);
    for (const char* scalar : kScalars) {
      const std::string s = scalar;
      // The type must be the scalar and three more characters: `float4x4` has 5 + 3 = 8. A plain
      // `float4` is too short.
      if (type.size() == s.size() + 3 && type.compare(0, s.size(), s) == 0 &&
          type[s.size()] >= '1' && type[s.size()] <= '4' && type[s.size() + 1] == 'x' &&
          type[s.size() + 2] >= '1' && type[s.size() + 2] <= '4') {
        return s;
      }
    }
  }
  return "";
}

// Looks past white space for an assignment: `=` is one and `==` is not, `<<=` is one and `<<` is
// not.
bool IsAssigned(const std::string& text, size_t after) {
  while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
  if (after >= text.size()) return false;
  const char c = text[after];
  const char next = after + 1 < text.size() ? text[after + 1] : '\0';
  if (c == '=') return next != '=';
  if (std::string("+-*/%&|^").find(c) != std::string::npos) return next == '=' || (next == c && c != '*');
  if ((c == '<' || c == '>') && next == c) return after + 2 < text.size() && text[after + 2] == '=';
  return false;
}

}  // namespace

std::string ExpandMatrixSwizzles(const std::string& source) {
  std::string out;
  size_t copied = 0;
  for (size_t dot = source.find("._"); dot != std::string::npos; dot = source.find("._", dot + 1)) {
    size_t length = 0;
    const std::vector<std::string> components = MatrixComponents(source, dot + 1, length);
    // A single component needs no vector, and a constructor call cannot stand on the left of an
    // assignment.
    if (components.size() < 2 || IsAssigned(source, dot + 1 + length)) continue;
    size_t nameStart = 0, nameEnd = 0;
    const size_t start = BaseStart(source, dot, nameStart, nameEnd);
    // An expression that begins inside text already rewritten is skipped, since that part of the
    // source has been written out.
    if (start == std::string::npos || start < copied) continue;
    const std::string scalar = MatrixScalarType(source, source.substr(nameStart, nameEnd - nameStart));
    if (scalar.empty()) continue;
    const std::string base = source.substr(start, dot - start);
    out.append(source, copied, start - copied);
    out += scalar + std::to_string(components.size()) + "(";
    for (size_t k = 0; k < components.size(); ++k) out += (k ? ", " : "") + base + "." + components[k];
    out += ")";
    copied = dot + 1 + length;
  }
  // Zero means nothing was rewritten, because any rewrite sets copied past its dot.
  if (copied == 0) return source;
  out.append(source, copied, std::string::npos);
  return out;
}

}  // namespace dxcompiler
