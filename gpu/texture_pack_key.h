#pragma once
// The dump and pack decision of one texture, the same for every renderer: a
// texture whose contents changed, or that was last looked at under another
// generation of the dumper, takes the current generation, has its level 0
// hashed and dumped, and keeps the hash as its pack key when packs are active.
#include <cstdint>

#include "gpu/texture_formats.h"

namespace gpu {

// The generation a texture stores to be looked at again at its next use.
constexpr uint32_t LookAgain = ~0u;

// True when it looked: `generation` is then the dumper's and `key` the
// replacement key (0: no replacement). False leaves both as they are.
bool LookAtTexture(const texturedumper::TextureDesc& desc, const TextureFormat& row, const uint32_t* palette,
                   bool contentsChanged, uint32_t& generation, uint64_t& key);

}  // namespace gpu
