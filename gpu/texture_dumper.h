#pragma once
// Texture dumps and replacement packs while the game runs. Every texture is
// known by a 64-bit hash of its guest bytes: dumps carry it in their file
// names, and a pack image replaces the texture whose hash its name carries.
// The renderers call these on their render thread; file work runs on one
// worker thread so that a frame never waits for a disk.
//
// A renderer, for a texture whose contents changed or whose stored generation
// differs from Generation(), calls LookAtTexture (gpu/texture_pack_key.h):
// it stores the generation, h = HashContents(...), Dump(h, ...), and keeps h
// as the replacement key only when PackActive(). With a key and no host
// texture of its own for it, Take(key, image): Ready makes a host texture
// from the image, Pending keeps the game's texture and asks again on a later
// use, None keeps the game's texture. The front end calls
// RefreshFolders when a renderer starts and before every present, whichever
// renderer runs; a renderer learns of a re-index or new settings only through
// Generation(), and lets go of the pack images it made under an older one.
#include <cstdint>

#include "gpu/texture_formats.h"
#include "gpu/texture_pack_files.h"

namespace gpu::texturedumper {

enum Lookup : uint32_t {
  LookupNone = 0,     // no replacement: use the game's texture
  LookupPending = 1,  // a replacement is being loaded: ask again later
  LookupReady = 2,    // the image was handed over
};

// Reads the three settings, follows changes of the pack folder (half a second
// after the last change) and re-indexes it. True when it re-indexed.
bool RefreshFolders();
// Raised whenever the settings change or the pack is re-indexed.
uint32_t Generation();
// Replacement packs are on and the pack holds at least one image.
bool PackActive();

// Whether HashContents would hash this texture (dumps or packs are on and
// its kind can be dumped): only then are its bytes worth reading.
bool LooksAtContents(const TextureDesc& desc, const TextureFormat& row);
// The content hash of a texture (level 0 as the guest stores it, and the
// palette when given); 0 means neither dump nor replace.
uint64_t HashContents(const TextureDesc& desc, const TextureFormat& row, const uint8_t* bytes,
                      const uint32_t* palette);
// Queues a dump of the texture (the levels of face 0 that its size holds;
// `data` holds the whole texture as TextureSize describes it) when dumps are
// on and this hash was not dumped since the settings last changed. A dump
// that could not be written is tried again at the texture's next dump.
void Dump(uint64_t hash, const TextureDesc& desc, const uint8_t* data, const uint32_t* palette);
// The replacement image of a hash, loaded on the worker.
Lookup Take(uint64_t hash, Image& image);

// For tests: returns once the worker has run every job queued so far.
void WaitForJobs();

}  // namespace gpu::texturedumper
