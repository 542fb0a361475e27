#pragma once
// The game that the search found: where it lies and the bytes of its
// default.xbe. A disc image goes to the kernel directly and is not kept here.
#include <cstdint>
#include <string>
#include <vector>

struct GameLocation {
  std::wstring folder;             // the folder in which default.xbe or the disc image was found
  std::vector<uint8_t> xbe_bytes;  // moved into the boot
};

// SHA-1 of the default.xbe of the release this build was made from, as 40
// lower-case hexadecimal characters. The translated game code fits that one
// file only; the release check and the preparation's build decisions both
// compare with it. A build for another release carries that release's digest.
// The build sets it (the CMake setting VARNIX_KNOWN_RELEASE_SHA1); the
// default of zeros matches no file.
extern const char KnownReleaseDigest[];

// Finds the game (--game, else an assets folder beside the executable or
// above it), checks its release and asks the player about another one; with
// --prepare the outcomes go to standard output instead of message boxes.
// True when a game was accepted or chosen; an accepted disc image becomes the
// kernel's disc image.
bool LocateGame(GameLocation& location);

// SHA-1 of the bytes as 40 lower-case hexadecimal characters.
std::string ComputeSha1Hex(const std::vector<uint8_t>& bytes);
