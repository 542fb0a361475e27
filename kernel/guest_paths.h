#pragma once
// The string side of the guest's file names: normalisation, drive letters,
// symbolic-link substitution, device matching, splitting into components and
// the wildcard masks of directory listings. Platform-free; the host folders
// and the disc image are looked at in kernel/device_map.cpp.
//
// Guest paths are byte strings of 8-bit characters. Case is folded in the
// ASCII range only (a to z); bytes of 0x80 and above are left alone.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kernel {

std::string UpperAscii(std::string_view text);

// `/` becomes `\`, runs of `\` collapse to one, trailing `\` go (a lone `\`
// stays). Case, `.`, `..` and drive letters are left as they are.
std::string NormalizeGuestPath(std::string path);

// `D:\x` becomes `\??\D:\x`; anything else is returned unchanged.
std::string ExpandDriveLetter(std::string path);

// True when the upper-cased path equals `key` or continues after it with `\`.
bool PathHasPrefix(std::string_view upper_path, std::string_view key);

// Link names (upper case, normalised) to targets (normalised, case kept).
using LinkTable = std::map<std::string, std::string>;
constexpr int kMaxLinkSubstitutions = 8;

// Replaces the leading link name by its target, round after round, until no
// link matches or kMaxLinkSubstitutions rounds were made. In each round the
// first matching key in ascending order wins. `rounds` receives the count.
std::string SubstituteLinks(std::string path, const LinkTable& links, int* rounds = nullptr);

// The longest key of `devices` that the path starts with (see PathHasPrefix);
// among equal lengths the first in map order. end() when none matches.
template <typename Map>
typename Map::const_iterator MatchDevice(std::string_view path, const Map& devices) {
  const std::string upper = UpperAscii(path);
  auto best = devices.end();
  for (auto it = devices.begin(); it != devices.end(); ++it)
    if (PathHasPrefix(upper, it->first) && (best == devices.end() || it->first.size() > best->first.size()))
      best = it;
  return best;
}

// The part of a path below its device, split at `\` with empty pieces
// dropped and `.` / `..` applied; a `..` at the device's own folder stays
// there. False when the path must map nowhere: a component with `:` (a drive
// or stream name) or with a zero byte.
bool SplitDeviceComponents(std::string_view rest, std::vector<std::string>& components);

// False for a component that the host would not take as a plain name inside
// its folder: names made only of dots and spaces, names ending in a dot or a
// space (the host drops those, so `... ` would name something else), and the
// host's reserved device names (CON, NUL, COM1, LPT1, ... with or without an
// extension).
bool IsPlainHostName(std::string_view component);

// The wildcard match of directory listings: `?` is any one character, `*`
// any run (also empty); other characters match ignoring ASCII case. `.` has
// no special meaning: `*.*` matches only names with a dot.
bool MatchFileMask(std::string_view mask, std::string_view name);

}  // namespace kernel
