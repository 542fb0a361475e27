#include "gpu/texture_pack_key.h"

#include "gpu/guest_memory.h"
#include "gpu/texture_dumper.h"

namespace gpu {

bool LookAtTexture(const texturedumper::TextureDesc& desc, const TextureFormat& row, const uint32_t* palette,
                   bool contentsChanged, uint32_t& generation, uint64_t& key) {
  const uint32_t now = texturedumper::Generation();
  if (!contentsChanged && generation == now) return false;
  generation = now;
  const uint8_t* level0 = GuestSpan(desc.data, TextureLevelSize(desc, 0));
  const uint8_t* whole = GuestSpan(desc.data, TextureSize(desc));
  const uint64_t hash = level0 ? texturedumper::HashContents(desc, row, level0, palette) : 0;
  if (hash && whole) texturedumper::Dump(hash, desc, whole, palette);
  key = texturedumper::PackActive() ? hash : 0;
  return true;
}

}  // namespace gpu
