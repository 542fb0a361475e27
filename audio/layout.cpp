/*
 * Picks the output mode and fills the matrix from six source channels to the device's: one to one
 * for 5.1, else a mono or stereo fold-down into the first two rows.
 */
#include "audio/layout.h"

#include <algorithm>
#include <bit>

namespace audio {
namespace {

bool HasFiveOne(uint32_t m) { return (m & 0xF) == 0xF && ((m & 0x30) == 0x30 || (m & 0x600) == 0x600); }

}  // namespace

ChannelLayout ComputeChannelLayout(uint32_t mode, uint32_t c, uint32_t m) {
  if (m == 0 && c == 2) m = 3;
  ChannelLayout layout;
  layout.surround = mode == 0 ? HasFiveOne(m) : mode == 2;
  layout.mono = mode == 3;
  layout.device_channels = c;
  layout.matrix.assign(size_t(c) * 6, 0.0f);
  auto set = [&](uint32_t row, uint32_t source, float level) {
    // Rows the device lacks are dropped, which keeps a one-channel device inside the matrix.
    if (row < c) layout.matrix[size_t(row) * 6 + source] = level;
  };
  // Mode 2 leaves surround set even when the mask lacks the speakers; the levels then fold down.
  if (layout.surround && HasFiveOne(m)) {
    for (uint32_t i = 0; i < 4; ++i) set(i, i, 1.0f);
    // A speaker's row is the number of mask bits below its own: 0x70F puts sources 4 and 5 in rows
    // 5 and 6.
    if ((m & 0x30) == 0x30) {
      set(4, 4, 1.0f);
      set(uint32_t(std::popcount(m & 0x1F)), 5, 1.0f);
    } else {
      set(uint32_t(std::popcount(m & 0x1FF)), 4, 1.0f);
      set(uint32_t(std::popcount(m & 0x3FF)), 5, 1.0f);
    }
  } else if (c == 1 || layout.mono) {
    static constexpr float kMono[6] = {0.5f, 0.5f, 0.707f, 0.0f, 0.3535f, 0.3535f};
    for (uint32_t r = 0; r < std::min<uint32_t>(c, 2); ++r)
      for (uint32_t s = 0; s < 6; ++s) set(r, s, kMono[s]);
  } else {
    static constexpr float kLeft[6] = {1, 0, 0.707f, 0, 0.707f, 0};
    static constexpr float kRight[6] = {0, 1, 0.707f, 0, 0, 0.707f};
    for (uint32_t s = 0; s < 6; ++s) {
      set(0, s, kLeft[s]);
      set(1, s, kRight[s]);
    }
  }
  return layout;
}

}  // namespace audio
