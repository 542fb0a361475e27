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
