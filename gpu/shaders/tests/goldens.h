#pragma once
// Whole-text goldens of the generators, embedded at configure time from the
// golden folder so that the test runs anywhere.
#include <string>

namespace golden {

// The pinned text, or an empty string when there is no such golden.
std::string Text(const std::string& name);
// Checks text against the golden; with VARNIX_UPDATE_GOLDENS set in the
// native build, rewrites the golden file instead (reconfigure to embed it).
void Expect(const std::string& name, const std::string& text);

}  // namespace golden
