#pragma once
// How one texture level is laid out in the upload buffer and copied into an
// image: block-compressed formats count 4 x 4 blocks, the rest 4-byte texels.
#include <cstdint>
#include <vector>

namespace gpu::vulkan {

struct LevelLayout {
  uint32_t width = 1, height = 1, depth = 1;  // the level's extent in texels
  uint32_t columns = 1, rows = 1;             // blocks or texels per row and per slice
  uint32_t rowBytes = 4;
  uint64_t totalBytes = 4;
  uint32_t bufferRowLength = 1, bufferImageHeight = 1;  // in texels
};

// dxgiFormat 71 (BC1), 74 (BC2), 77 (BC3) and 98 (BC7) are block-compressed.
LevelLayout LayoutLevel(uint32_t dxgiFormat, uint32_t width, uint32_t height, uint32_t depth, uint32_t level);

// Writes the level's rows to dst (totalBytes long) from rows of rowPitch
// bytes, slice after slice; rows the source lacks come out zero.
void FillLevelRows(const LevelLayout& layout, const std::vector<uint8_t>& source, uint32_t rowPitch, uint8_t* dst);

}  // namespace gpu::vulkan
