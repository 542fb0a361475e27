// The renderer's records in a frame capture: every target as the frame
// leaves it, the destinations of copies and the final picture, each drawn
// at its guest size into a B8G8R8A8 image, read back and written as a BMP.
// Only while a capture is open; every dump waits for the GPU.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <cstdio>

#include "gpu/draw_helpers.h"
#include "host/log.h"
#include "host/thread_dump.h"
#include "kernel/memory.h"

namespace gpu {

void VulkanBackend::DumpBoundTargets(uint32_t header, uint32_t data) {
  const uint32_t address = header ? kernel::PhysicalToVirtual(data) : 0;
  if (address == lastDumped_) return;
  if (lastDumped_ != 0) {
    char name[32];
    auto colour = targets_.find(TargetKey(lastDumped_, 0));
    if (colour != targets_.end()) {
      std::snprintf(name, sizeof name, "%04u_%08X", capture_.events, lastDumped_);
      DumpTarget(colour->second.image, colour->second.width, colour->second.height, 1.0f, name);
    }
    auto depth = targets_.find(TargetKey(lastDumped_, 1));
    if (depth != targets_.end()) {
      std::snprintf(name, sizeof name, "%04u_%08X_z", capture_.events, lastDumped_);
      DumpTarget(depth->second.image, depth->second.width, depth->second.height, 1.0f, name);
    }
  }
  lastDumped_ = address;
}

void VulkanBackend::DumpTarget(Image& image, uint32_t width, uint32_t height, float scale, const char* name) {
  if (!image.image || width == 0 || height == 0) return;
  Image picture;
  std::vector<uint8_t> pixels;
  if (CopyToReadback(image, picture, width, height, 1, scale) && MapReadback(picture, width, height, pixels)) {
    WriteBmp(capture_, name, pixels.data(), width, height);
  }
  Retire(picture);
}

void VulkanBackend::LogTextures(const DrawState& state, const StageTextures& stages) {
  for (uint32_t i = 0; i < 4; ++i) {
    texturedumper::TextureDesc desc;
    if (!state.textures[i] || !DescribeGuestTexture(state.textures[i], desc)) continue;
    const bool target =
        targets_.count(TargetCacheKey(desc.data, FindTextureFormat(desc.format).depth != 0, desc.width, desc.height));
    const bool bound = stages.views[i] != VK_NULL_HANDLE;
    LogCaptureTexture(capture_, i, desc, target, bound);
    // A target sampled as a texture is written by its own dumps.
    if (stages.stages.facts[i].kind != 1 || target || !bound || !capture_.textures.insert(desc.data).second) continue;
    PaletteRecord palette;
    const bool paletted = FetchPalette(state, i, desc, palette);
    const uint64_t key = uint64_t(desc.data) | (paletted ? uint64_t(palette.address) << 32 : 0);
    texturesToDump_.push_back({key, desc.data, desc.width, desc.height});
  }
}

void VulkanBackend::CaptureAtPresent(const SurfaceRef& surface) {
  if (capture_.file) {
    DumpBoundTargets(0, 0);
    if (Target* front = FindTarget(surface)) DumpTarget(front->image, front->width, front->height, 1.0f, "final");
    for (const TextureToDump& listed : texturesToDump_) {
      auto cached = textures_.find(listed.key);
      if (cached == textures_.end()) continue;
      char name[32];
      std::snprintf(name, sizeof name, "tex_%08X", listed.address);
      DumpTarget(cached->second.image, listed.width, listed.height, 1.0f, name);
    }
    texturesToDump_.clear();
    CloseCapture(capture_);
    lastDumped_ = 0;
    Log(LogInfo, "vulkan: frame captured to %s", capture_.folder.string().c_str());
    return;
  }
  if (FrameCaptureRequested.exchange(false) && CaptureEnabled()) BeginFrameCapture(capture_);
}

}  // namespace gpu
