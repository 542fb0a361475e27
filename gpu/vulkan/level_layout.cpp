/*
 * Computes the tightly packed buffer layout of one mip level, then fills a buffer to match from
 * source rows with their own pitch. The layout from the first step sizes the destination, which
 * must hold totalBytes.
 */
#include "gpu/vulkan/level_layout.h"

#include <algorithm>
#include <cstring>

namespace gpu::vulkan {

LevelLayout LayoutLevel(uint32_t dxgiFormat, uint32_t width, uint32_t height, uint32_t depth, uint32_t level) {
  LevelLayout l;
  // Shifting a 32-bit value by 32 or more is undefined, hence the cap.
  const uint32_t shift = std::min(level, 31u);
  l.width = std::max(1u, width >> shift);
  l.height = std::max(1u, height >> shift);
  l.depth = std::max(1u, depth >> shift);
  const bool bc1 = dxgiFormat == 71;
  const bool compressed = bc1 || dxgiFormat == 74 || dxgiFormat == 77 || dxgiFormat == 98;
  if (compressed) {
    l.columns = (l.width + 3) / 4;
    l.rows = (l.height + 3) / 4;
    l.rowBytes = l.columns * (bc1 ? 8 : 16);
    // Texels rounded up to whole 4x4 blocks: width 5 gives 2 columns and row length 8.
    l.bufferRowLength = (l.width + 3) & ~3u;
    l.bufferImageHeight = (l.height + 3) & ~3u;
  } else {
    l.columns = l.width;
    l.rows = l.height;
    l.rowBytes = l.columns * 4;
    l.bufferRowLength = l.width;
    l.bufferImageHeight = l.height;
  }
  l.totalBytes = uint64_t(l.rowBytes) * l.rows * l.depth;
  return l;
}

void FillLevelRows(const LevelLayout& layout, const std::vector<uint8_t>& source, uint32_t rowPitch, uint8_t* dst) {
  // Source rows per slice; a zero pitch yields 0, so every row is zeroed.
  const uint64_t available = rowPitch == 0 ? 0 : (source.size() / rowPitch) / layout.depth;
  const uint32_t copy = std::min(layout.rowBytes, rowPitch);
  for (uint32_t z = 0; z < layout.depth; ++z) {
    for (uint32_t y = 0; y < layout.rows; ++y) {
      uint8_t* row = dst + (uint64_t(z) * layout.rows + y) * layout.rowBytes;
      if (y < available) {
        std::memcpy(row, source.data() + (z * available + y) * rowPitch, copy);
      } else {
        std::memset(row, 0, layout.rowBytes);
      }
    }
  }
}

}  // namespace gpu::vulkan
