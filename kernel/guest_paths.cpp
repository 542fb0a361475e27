/*
 * String helpers that take a guest file name apart without touching any file system.
 * SubstituteLinks swaps leading link names using UpperAscii and PathHasPrefix,
 * SplitDeviceComponents cuts what lies below a device into names, and IsPlainHostName and
 * MatchFileMask judge single names. No state is kept between calls. Only NormalizeGuestPath
 * understands `/`, so it has to run before the functions that compare or split at `\`.
 */
#include "kernel/guest_paths.h"

namespace kernel {

namespace {

char UpperChar(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

}  // namespace

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

std::string NormalizeGuestPath(std::string path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Converted before the test for runs, so mixed slashes collapse too: `D:/\x//` ends up as
    // `D:\x`.
    if (c == '/') c = '\\';
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '\\') out.pop_back();
  return out;
}

std::string ExpandDriveLetter(std::string path) {
  // Only the colon is checked, not the letter. An expanded path has `?` in that place, so a second
  // call changes nothing.
  if (path.size() >= 2 && path[1] == ':') return "\\??\\" + path;
  return path;
}

bool PathHasPrefix(std::string_view upper_path, std::string_view key) {
  if (upper_path.size() < key.size() || upper_path.compare(0, key.size(), key) != 0) return false;
  // The next character must be a separator, or the key `\CD` would also match `\CDROM`.
  return upper_path.size() == key.size() || upper_path[key.size()] == '\\';
}

std::string SubstituteLinks(std::string path, const LinkTable& links, int* rounds) {
  int done = 0;
  // The cap ends chains that never settle, such as a link whose target starts with its own name.
  while (done < kMaxLinkSubstitutions) {
    const std::string upper = UpperAscii(path);
    auto it = links.begin();
    for (; it != links.end(); ++it)
      if (PathHasPrefix(upper, it->first)) break;
    if (it == links.end()) break;
    // The upper-cased copy serves only for comparing; it has the same length, so the key's size
    // cuts the original and the rest keeps its case.
    path = it->second + path.substr(it->first.size());
    ++done;
  }
  // A count equal to the cap may mean that a link still matches.
  if (rounds) *rounds = done;
  return path;
}

bool SplitDeviceComponents(std::string_view rest, std::vector<std::string>& components) {
  components.clear();
  size_t start = 0;
  while (start <= rest.size()) {
    size_t stop = rest.find('\\', start);
    if (stop == std::string_view::npos) stop = rest.size();
    const std::string_view piece = rest.substr(start, stop - start);
    start = stop + 1;
    if (piece.empty() || piece == ".") continue;
    // Checked before `..` is applied, so `a:\..` is refused although the bad component would be
    // dropped again. On failure `components` keeps the pieces found so far.
    if (piece.find(':') != std::string_view::npos || piece.find('\0') != std::string_view::npos) return false;
    if (piece == "..") {
      // The device's folder is its root: above it lies the host's own file
      // system, so a `..` there stays where it is, as at a drive's root.
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.emplace_back(piece);
  }
  return true;
}

bool IsPlainHostName(std::string_view component) {
  if (component.empty()) return false;
  const char last = component.back();
  if (last == '.' || last == ' ') return false;  // also every dots-and-spaces name
  // Reserved device names, also with an extension: CON.txt opens the console.
  const std::string_view stem = component.substr(0, component.find('.'));
  // Spaces before the extension do not hide a device: `NUL .txt` is refused like `NUL`.
  size_t end = stem.size();
  while (end > 0 && stem[end - 1] == ' ') --end;
  const std::string_view base = stem.substr(0, end);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsIgnoringCase(base, name)) return false;
  // Exactly one digit must follow, so COM1 is refused and COM10 passes.
  if (base.size() == 4 && (EqualsIgnoringCase(base.substr(0, 3), "COM") || EqualsIgnoringCase(base.substr(0, 3), "LPT")) &&
      base[3] >= '0' && base[3] <= '9')
    return false;
  return true;
}

bool MatchFileMask(std::string_view mask, std::string_view name) {
  size_t m = 0, n = 0;
  // The last `*` seen and the place in the name where its run currently ends.
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || UpperChar(mask[m]) == UpperChar(name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last `*` swallows one more character and matching resumes behind it.
      // With `*ab` and `aab`, the first try fails at the second `a`, and the next one matches from
      // there.
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace kernel
