#pragma once
// The guest's texture formats and the description of its textures and
// surfaces from their resource headers, with the byte sizes of levels, faces
// and whole textures.
#include <array>
#include <cstdint>

#include "gpu/surface_ref.h"

namespace gpu {

// One row of the format table, indexed by the D3DFORMAT code.
struct TextureFormat {
  const char* name;    // part of texture dump file names
  uint8_t bits;        // bits per texel; bytes per 4x4 block for the DXT formats
  uint8_t swizzled;    // texels in Morton order
  uint8_t compressed;  // DXT blocks
  uint8_t depth;       // depth-buffer format
  uint8_t kind;        // 0 colour, 1 DXT1, 2 DXT3, 3 DXT5, 4 depth
};

inline constexpr uint8_t KindDepth = 4;

// The 256-entry index; codes without a row refer to the unknown row (all
// zero, named "unknown"). Built once on first use.
using TextureFormatTable = std::array<const TextureFormat*, 256>;
const TextureFormatTable& BuildTextureFormatTable();
inline const TextureFormatTable& TextureFormats() { return BuildTextureFormatTable(); }

// Codes above 255 give the unknown row.
const TextureFormat& FindTextureFormat(uint32_t code);

namespace texturedumper {

// A guest texture or surface as the host sees it.
struct TextureDesc {
  uint32_t data = 0;    // guest address of level 0, face 0
  uint32_t format = 0;  // D3DFORMAT code
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t levels = 0;  // at least 1
  uint32_t pitch = 0;   // bytes per texel row of level 0
  uint8_t cube = 0;     // six faces
  uint8_t linear = 0;   // rows of `pitch` bytes; 0 when swizzled or compressed
};

}  // namespace texturedumper

// Describes the resource header at a guest address. False (the description
// untouched) for address 0, a header outside guest memory, or a resource that
// is neither a texture nor a surface.
bool DescribeGuestTexture(uint32_t header, texturedumper::TextureDesc& out);
// The same for the header address held in a word; a null or zero word gives false.
bool DescribeGuestTextureAt(const uint32_t* header, texturedumper::TextureDesc& out);

// Byte sizes as the guest computes them; a size past 32 bits (a header no
// guest memory can back) is held at 0xFFFFFFFF rather than wrapped, so that
// a range check refuses it.
uint32_t TextureLevelSize(const texturedumper::TextureDesc& desc, uint32_t level);
uint32_t TextureLevelOffset(const texturedumper::TextureDesc& desc, uint32_t levelCount);
uint32_t TextureFaceSize(const texturedumper::TextureDesc& desc);
uint32_t TextureSize(const texturedumper::TextureDesc& desc);

// A host copy made for `a` serves `b` too: same format, sizes, levels, pitch,
// faces and layout.
bool SameTextureShape(const texturedumper::TextureDesc& a, const texturedumper::TextureDesc& b);
// The levels a host texture of this description gets: the guest's count, at
// least 1, at most the full chain of its largest side.
uint32_t HostTextureLevels(const texturedumper::TextureDesc& desc);

// Formats of the device's own colour and depth surfaces.
uint32_t LinearTargetFormat(uint32_t code);
uint32_t LinearDepthFormat(uint32_t code);

struct SurfaceSize {
  uint32_t width, height;
};
// The guest size of a surface, the one rule every renderer sizes and keys
// its targets by: the described size of the referenced header (a linear
// surface's size word, or a swizzled one's sides in its format word, its size
// word 0), else 640 x 480.
SurfaceSize GuestSurfaceSize(const SurfaceRef& surface);

}  // namespace gpu
