#pragma once
// One mip level of one face of a guest texture, read as host texels: colour
// formats as 32-bit B, G, R, A texels (swizzled layouts unswizzled, palettes
// looked up, YUV converted), depth formats as 32-bit floats, DXT blocks as
// stored.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gpu/texture_formats.h"

namespace gpu {

// The guest's Morton (swizzle) layout: one bit mask per axis. The x axis takes
// the lowest bit, then y, then z, one position after another; an axis drops
// out once its bits are used up.
struct MortonMasks {
  uint32_t x = 0, y = 0, z = 0;
};
MortonMasks MortonMasksFor(uint32_t width, uint32_t height, uint32_t depth);
// The k-th lowest set bit of the mask is set when bit k of the coordinate is.
uint32_t Deposit(uint32_t coordinate, uint32_t mask);

// Copies the level into `out` (resized to exactly its host size) and sets the
// host row pitch. `data` is the host address of the texture's level 0, face 0,
// and `dataSize` the bytes readable there: a level, face or size that reaches
// past them (a damaged header) leaves `out` empty, `rowPitch` 0 and one
// counted log line. `palette` (256 entries) is used for "P8"; null reads the
// index as a grey level.
void CopyTextureLevel(const texturedumper::TextureDesc& desc, uint32_t level, uint32_t face,
                      const uint8_t* data, size_t dataSize, const uint32_t* palette,
                      std::vector<uint8_t>& out, uint32_t& rowPitch);

// The same, reading the texture from guest memory at `desc.data`, checked
// and read in one step under the guest memory hold (another guest thread may
// free it at any moment); memory that is not there gives the empty result.
void CopyGuestTextureLevel(const texturedumper::TextureDesc& desc, uint32_t level, uint32_t face,
                           const uint32_t* palette, std::vector<uint8_t>& out, uint32_t& rowPitch);

// The level as the renderers upload it: CopyGuestTextureLevel, with a depth
// format's texels reversed (1 - z, within 0..1), the order every renderer
// keeps depth in, so that a depth texture compares as a depth target does.
// The dumper's texels stay as the guest holds them.
void CopyUploadTextureLevel(const texturedumper::TextureDesc& desc, uint32_t level, uint32_t face,
                            const uint32_t* palette, std::vector<uint8_t>& out, uint32_t& rowPitch);

// One texel of a colour format as B, G, R, A. Reads only the bytes of the
// format's texel (one for the 8-bit codes and the codes without a row).
void ConvertTexel(uint32_t code, const uint8_t* source, uint8_t* destination);

}  // namespace gpu
