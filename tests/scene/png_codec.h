#pragma once
// PNG files of 8-bit RGBA pictures for the golden-frame tests: written
// uncompressed (stored deflate blocks), read back whatever deflate blocks
// they hold (golden files are recompressed to keep the repository small).
#include <cstdint>
#include <string>
#include <vector>

namespace scenetest {

struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;  // rows of R, G, B, A
};

std::vector<uint8_t> EncodePng(const Rgba& picture);
// False for anything but a non-interlaced 8-bit RGB or RGBA PNG; `error`
// says what was wrong.
bool DecodePng(const std::vector<uint8_t>& file, Rgba& out, std::string& error);

}  // namespace scenetest
