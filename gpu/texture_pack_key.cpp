#include "gpu/texture_pack_key.h"

#include <vector>

#include "gpu/guest_memory.h"
#include "gpu/texture_dumper.h"

namespace gpu {

bool LookAtTexture(const texturedumper::TextureDesc& desc, const TextureFormat& row, const uint32_t* palette,
                   bool contentsChanged, uint32_t& generation, uint64_t& key) {
  const uint32_t now = texturedumper::Generation();
  if (!contentsChanged && generation == now) return false;
  generation = now;
  key = 0;
  if (!texturedumper::LooksAtContents(desc, row)) return true;
  // The guest's bytes are copied out, each piece under a hold (another guest
  // thread may free them at any moment); hashing and the dump's conversion
  // read the copy.
  const uint32_t level0Size = TextureLevelSize(desc, 0), wholeSize = TextureSize(desc);
  const bool whole = GuestSpan(desc.data, wholeSize) != nullptr;
  const uint32_t size = whole ? wholeSize : level0Size;
  if (!whole && !GuestSpan(desc.data, level0Size)) return true;
  std::vector<uint8_t> copy(size);  // made, its pages touched, before any hold
  if (!CopyGuestBytes(copy.data(), desc.data, size)) return true;
  const uint64_t hash = texturedumper::HashContents(desc, row, copy.data(), palette);
  if (hash && whole) texturedumper::Dump(hash, desc, copy.data(), palette);
  key = texturedumper::PackActive() ? hash : 0;
  return true;
}

}  // namespace gpu
