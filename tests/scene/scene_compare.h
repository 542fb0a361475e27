#pragma once
// What the scene tests share: the frames a renderer writes, the golden
// picture and the per-channel comparison with its difference picture.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/scene/png_codec.h"

namespace scenetest {

// Per channel: lavapipe's rounding of interpolated colours and filtering.
constexpr int kTolerance = 6;

inline std::vector<uint8_t> Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A frame the renderer wrote (width, height, B8G8R8A8 rows) as RGBA, opaque.
inline bool ReadFrame(const std::filesystem::path& path, Rgba& out) {
  const std::vector<uint8_t> file = Bytes(path);
  if (file.size() < 8) return false;
  std::memcpy(&out.width, file.data(), 4);
  std::memcpy(&out.height, file.data() + 4, 4);
  if (file.size() != 8 + size_t(out.width) * out.height * 4) return false;
  out.bytes.resize(size_t(out.width) * out.height * 4);
  for (size_t i = 0; i < size_t(out.width) * out.height; ++i) {
    out.bytes[4 * i + 0] = file[8 + 4 * i + 2];
    out.bytes[4 * i + 1] = file[8 + 4 * i + 1];
    out.bytes[4 * i + 2] = file[8 + 4 * i + 0];
    out.bytes[4 * i + 3] = 0xFF;
  }
  return true;
}

// The number of pixels off by more than the tolerance, leaving out the rows
// from `skipTop` up to `skipBottom`; `difference` shows them white on a
// darkened copy of the expected picture.
inline size_t Compare(const Rgba& expected, const Rgba& actual, Rgba& difference, uint32_t skipTop = 0,
                      uint32_t skipBottom = 0) {
  difference = expected;
  size_t wrong = 0;
  for (size_t i = 0; i < expected.bytes.size(); i += 4) {
    const uint32_t row = expected.width ? uint32_t(i / 4 / expected.width) : 0;
    bool off = false;
    if (row < skipTop || row >= skipBottom) {
      for (int k = 0; k < 3; ++k) off |= std::abs(int(expected.bytes[i + k]) - int(actual.bytes[i + k])) > kTolerance;
    }
    for (int k = 0; k < 3; ++k) difference.bytes[i + k] = off ? 0xFF : uint8_t(expected.bytes[i + k] / 4);
    wrong += off;
  }
  return wrong;
}

}  // namespace scenetest
