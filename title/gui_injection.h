#pragma once
// The options pages in the game's own menus: the first open of the game's
// GUI data file builds a patched copy in the cache folder, and every open of
// that file is redirected to the copy.
#include <cstdint>
#include <string>
#include <vector>

// The host path of the patched file; empty until it was written (and for
// good when patching failed: the game then reads its own file).
extern std::string PatchedGuiFilePath;

// The kernel's path-redirect hook: the patched file's host path for the game's
// GUI data file ("...\gui\cubewnd.xcr", any case), else empty.
std::string RedirectGuiDataFile(const std::string& guest_path);

// Reads the game's file, adds the pages and writes the copy; its outcome is
// PatchedGuiFilePath and one log line.
void InjectOptionsPage();

// Writes bytes to path through a temporary file moved into place, so that an
// instance never reads another's half-written copy; an existing file with the
// same bytes is left alone. False when the file could not be written.
bool ReplaceFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes);
