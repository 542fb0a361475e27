// The four texture stages of a draw: render targets sampled directly (or
// through a copy when the draw renders into the same target), other guest
// textures through the texture cache, re-uploaded from guest memory when their
// contents change, and the samplers built from the stages' states.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <algorithm>
#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_memory.h"
#include "gpu/hash64.h"
#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "gpu/texture_dumper.h"
#include "gpu/texture_level.h"
#include "gpu/write_stamps.h"
#include "host/settings.h"

namespace gpu {

namespace {

// Not a hard limit: above it EvictTextures drops idle entries only, so a game that keeps more
// textures in use keeps them all.
constexpr size_t kTextureCacheLimit = 2048;
constexpr uint64_t kTextureIdleFrames = 600;
// At this size SamplerFor empties the whole cache instead of choosing single samplers to drop.
constexpr size_t kSamplerCacheLimit = 2048;

}  // namespace

// Fills the views, level counts and stage facts that EnsureSampler reads afterwards. A stage
// without a usable texture keeps a null view and one level, and gets a default view there.
bool VulkanBackend::BindTextures(const DrawState& state, StageTextures& out) {
  ScopedPerfTimer timer(&Perf().bind, PerfEnabled());
  // Remembered so that the end of the loop can tell whether sampling changed the bound pair.
  Target* const colour = boundColour_;
  Target* const depth = boundDepth_;
  out.stages = StageBinding();
  for (uint32_t i = 0; i < 4; ++i) {
    out.views[i] = VK_NULL_HANDLE;
    out.levels[i] = 1;
    texturedumper::TextureDesc desc;
    if (!DescribeStageTexture(state, i, out.stages, desc)) continue;
    const TextureFormat& format = FindTextureFormat(desc.format);
    // A target is its texture's level 0, whatever levels follow it.
    auto found = targets_.find(TargetCacheKey(desc.data, format.depth != 0, desc.width, desc.height));
    // Cube, volume and block-compressed textures never come from a target, even when their address
    // and size give the same key.
    if (found != targets_.end() && !desc.cube && desc.depth <= 1 && !format.compressed) {
      out.views[i] = SampleTarget(state, found->second, i, out);
      continue;
    }
    out.views[i] = SampleTexture(state, i, desc, out);
  }
  // When the bound pair changed on the way, the targets are bound again before the draw, and a
  // failure there becomes this call's result.
  if (colour == boundColour_ && depth == boundDepth_) return true;
  return BindTargets(state);
}

// Returns a view of the target ready for sampling, or null when it cannot be sampled. Guest pixels
// written by the CPU are taken in first, so the draw sees them.
VkImageView VulkanBackend::SampleTarget(const DrawState& state, Target& target, uint32_t stage, StageTextures& out) {
  TextureStageInfo& facts = out.stages.facts[stage];
  if (&target == boundDepth_) return VK_NULL_HANDLE;  // the draw's own depth buffer cannot be sampled
  out.stages.sampledTarget[stage] = 1;
  facts.flags |= 8;
  facts.kind = 1;
  // The upload needs a surface to describe the pixels, and here the texture's own header serves as
  // one. Depth targets are left out, as in BindTargets.
  if (!target.depth && GuestPixelsChanged(target)) {
    SurfaceRef surface;
    surface.header = state.textures[stage];
    UploadCpuPixels(target, surface);
  }
  // Drawing at a smaller size from a target rendered above its guest size:
  // the pixel shader spreads its taps over the larger image.
  const float spread = float(target.hostWidth) / (float(target.width) * out.stages.texelScale[stage]);
  // A target 640 wide held at 1280, with a texel scale of 1, gives a spread of 2. It counts only
  // when the bound colour target is smaller in guest width or height, such as 320x240. The margin
  // above 1 keeps a target at its guest size, give or take rounding, out of this.
  if (boundColour_ && boundColour_ != &target && !target.depth && spread > 1.01f &&
      (boundColour_->width < target.width || boundColour_->height < target.height)) {
    out.stages.downsample[stage] = spread;
    facts.flags |= 4;
  }
  // An image being rendered to cannot be read as an ordinary texture in the same draw, so the
  // stage reads a copy. The image for it is kept on the target, but the contents are copied at
  // every call, because earlier draws may have changed them.
  if (&target == boundColour_) {
    if (!target.sampleCopy.image) {
      ImageDesc desc;
      desc.format = target.image.format;
      desc.width = target.hostWidth;
      desc.height = target.hostHeight;
      desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
      if (!CreateImage(desc, target.sampleCopy)) return VK_NULL_HANDLE;
    }
    Transition(target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    Transition(target.sampleCopy, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy region = {};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {target.hostWidth, target.hostHeight, 1};
    vkCmdCopyImage(Slot().draw, target.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.sampleCopy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    Transition(target.sampleCopy, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
    return target.sampleCopy.view;
  }
  // The class comes from the format in the texture's header, not the host image's, and
  // EnsureSampler passes it on to the sampler state.
  if (target.depth) {
    texturedumper::TextureDesc desc;
    if (DescribeGuestTexture(state.textures[stage], desc)) facts.depthClass = uint8_t(DepthFormatClass(desc.format));
  }
  Transition(target.image, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  return target.image.view;
}

// Finds or makes the cached image, checks its contents against guest memory once a frame, and
// uploads them when they changed and no pack image stands in. Null means the host cannot hold the
// texture.
VkImageView VulkanBackend::SampleTexture(const DrawState& state, uint32_t stage,
                                         const texturedumper::TextureDesc& desc, StageTextures& out) {
  PaletteRecord palette;
  const bool paletted = FetchPalette(state, stage, desc, palette);
  // The palette's address fills the upper 32 bits, so the same texels under two palettes get two
  // entries and do not overwrite each other within a frame. Data at 0x00100000 with a palette at
  // 0x00200000 gives 0x0020000000100000.
  const uint64_t key = uint64_t(desc.data) | (paletted ? uint64_t(palette.address) << 32 : 0);
  // This adds an empty entry when there is none, so the failure paths below erase it again; the
  // reference is dead after that, and they return at once.
  TextureEntry& entry = textures_[key];
  const uint32_t size = TextureSize(desc);
  // One ahead of the present count; EvictTextures adds the same one when it works out how long an
  // entry has been idle.
  const uint64_t frame = presentCount_ + 1;
  const TextureFormat& format = FindTextureFormat(desc.format);
  bool check = true;
  if (entry.image.image && SameTextureShape(entry.desc, desc)) {
    // An entry already looked at in this frame is not checked again, unless its palette no longer
    // has the hash of the last upload.
    check = !(entry.lastCheck == frame && entry.paletteHash == (paletted ? palette.hash : 0));
  } else {
    ++Perf().newTextures;
    // Draws already recorded may still use the old image, so it is retired rather than destroyed.
    Retire(entry.image);
    entry.desc = desc;
    entry.dxgiFormat = DxgiFormatForKind(format.kind);
    entry.width = desc.width;
    entry.height = desc.height;
    entry.levels = HostTextureLevels(desc);
    // A 30x17 block texture, for example, gets a 32x20 image, since (30 + 3) & ~3 is 32 and (17 +
    // 3) & ~3 is 20.
    if (format.compressed && (desc.width % 4 || desc.height % 4)) {
      // Block images whose sides are not multiples of 4 get one level at the next multiples.
      entry.width = (desc.width + 3) & ~3u;
      entry.height = (desc.height + 3) & ~3u;
      entry.levels = 1;
    }
    // The smaller of the 2D and cube limits serves for both kinds; volumes have a limit of their
    // own.
    const HostLimits limits = {std::min(properties_.limits.maxImageDimension2D, properties_.limits.maxImageDimensionCube),
                               properties_.limits.maxImageDimension3D};
    if (!TextureFitsHost(desc, entry.width, entry.height, limits)) {
      textures_.erase(key);
      return VK_NULL_HANDLE;
    }
    ImageDesc image;
    // Depth is sampled through a comparison sampler, which takes only a depth format.
    const bool depthImage = format.depth && !desc.cube && desc.depth < 2;
    // Depth formats in cube or volume textures keep the colour format found for their kind.
    image.format = depthImage ? VK_FORMAT_D32_SFLOAT : VulkanFormatFromDxgi(entry.dxgiFormat);
    image.width = entry.width;
    image.height = entry.height;
    image.depth = std::max(desc.depth, 1u);
    image.levels = entry.levels;
    image.cube = desc.cube;
    image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!CreateImage(image, entry.image)) {
      textures_.erase(key);
      return VK_NULL_HANDLE;
    }
    // The old signature belonged to the image just replaced.
    entry.contentCheck = 0;
  }
  if (check) {
    entry.lastCheck = frame;
    uint64_t value;
    {
      ScopedPerfTimer timer(&Perf().check, true);
      // The palette's hash goes into the signature, so a changed palette counts as changed
      // contents even when the texels are the same.
      value = TextureSignature(desc, paletted ? palette.hash : 0);
    }
    // A new image still has the undefined layout, which forces the first upload whatever the
    // signature is.
    const bool changed = entry.image.layout == VK_IMAGE_LAYOUT_UNDEFINED || value != entry.contentCheck;
    // The order of the conditions matters: LookAtPacks has to run at every check, changed or not,
    // and may set the replaced mark that is read last. When it returns false, the image is about
    // to be remade and nothing is uploaded or noted.
    if (LookAtPacks(entry, format, paletted ? palette.entries : nullptr, changed) && changed && !entry.replaced) {
      ScopedPerfTimer timer(&Perf().upload, PerfEnabled());
      ++Perf().textureUploads;
      Perf().textureUploadBytes += size;
      entry.contentCheck = value;
      entry.paletteHash = paletted ? palette.hash : 0;
      // The barriers around the copies go into the upload buffer too, so they keep their order
      // with the copies recorded there.
      RecordLayoutBarrier(Slot().upload, entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      const LevelDestination destination = {entry.image.image, entry.dxgiFormat, entry.width, entry.height,
                                            std::max(desc.depth, 1u), entry.image.aspect};
      std::vector<uint8_t> bytes;
      uint32_t pitch = 0;
      // Only the levels the image has: a block image raised to multiples of 4 has one.
      for (uint32_t face = 0; face < (desc.cube ? 6u : 1u); ++face) {
        // A cube with three levels takes 18 copies, six faces of three levels each. The byte
        // buffer is reused between them, and a level that comes back empty is skipped.
        for (uint32_t level = 0; level < entry.levels; ++level) {
          CopyUploadTextureLevel(desc, level, face, paletted ? palette.entries : nullptr, bytes, pitch);
          if (!bytes.empty()) UploadTextureLevel(destination, face, level, bytes, pitch);
        }
      }
      RecordLayoutBarrier(Slot().upload, entry.image, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
    }
  } else if (entry.packKey && !entry.replaced) {
    // A pack image still loading is asked for at every use, not once a
    // frame: the frame that first asked shows it as soon as it is loaded.
    LookAtPacks(entry, format, paletted ? palette.entries : nullptr, false);
  }
  // Read only now, as is the view returned below, because LookAtPacks may have swapped in a pack
  // image with other levels.
  out.levels[stage] = entry.levels;
  if (format.depth) out.stages.facts[stage].depthClass = uint8_t(DepthFormatClass(desc.format));
  return entry.image.view;
}

// Asks whether a pack has an image for this texture and swaps it in once it is loaded. False tells
// the caller that the current image is to be remade at the next use and must not be filled with
// the game's bytes now.
bool VulkanBackend::LookAtPacks(TextureEntry& entry, const TextureFormat& format, const uint32_t* palette,
                                bool contentsChanged) {
  // Compared before LookAtTexture is handed the stored generation below.
  const bool newGeneration = entry.packGeneration != texturedumper::Generation();
  uint64_t key = 0;
  if (LookAtTexture(entry.desc, format, palette, contentsChanged, entry.packGeneration, key)) {
    if (entry.replaced && (key != entry.packKey || newGeneration)) {
      // The game's own bytes come back, or the front end indexed the pack
      // again (its image may have changed): the image is made again in the
      // game's shape at the next use, the replacement serving until then,
      // and the pack is asked again from there.
      entry.replaced = false;
      entry.packKey = 0;
      // No real texture has this width, so the shape test in SampleTexture fails at the next use
      // and the image is made anew there.
      entry.desc.width = ~0u;
      return false;
    }
    entry.packKey = key;
  }
  // Either there is nothing to ask for, or the pack's image is already in place.
  if (!entry.packKey || entry.replaced) return true;
  texturedumper::Image replacement;
  switch (texturedumper::Take(entry.packKey, replacement)) {
    case texturedumper::LookupReady:
      entry.replaced = MakeReplacement(entry, replacement);
      // An image that cannot be used is not asked for again under this key, and the game's texture
      // stays.
      if (!entry.replaced) entry.packKey = 0;
      break;
    case texturedumper::LookupPending:
      break;  // the game's texture until the pack's image is loaded
    default:
      entry.packKey = 0;
  }
  return true;
}

// Nothing in the entry changes until the new image exists, so a failure leaves the game's image in
// use. The entry's desc keeps the game's shape even then, which is why later uses still match
// although the host image has another size.
bool VulkanBackend::MakeReplacement(TextureEntry& entry, const texturedumper::Image& replacement) {
  ImageDesc image;
  image.format = VulkanFormatFromDxgi(replacement.format);
  image.width = replacement.width;
  image.height = replacement.height;
  image.levels = uint32_t(replacement.levels.size());
  image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  Image made;
  // The cheap tests come first, so no image is made for a format without a Vulkan counterpart, an
  // empty level list, a cube or a volume.
  if (!image.format || image.levels == 0 || entry.desc.cube || entry.desc.depth > 1 || !CreateImage(image, made))
    return false;
  Retire(entry.image);
  entry.image = made;
  entry.dxgiFormat = replacement.format;
  entry.width = replacement.width;
  entry.height = replacement.height;
  entry.levels = image.levels;
  RecordLayoutBarrier(Slot().upload, entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const LevelDestination destination = {entry.image.image, entry.dxgiFormat, entry.width, entry.height, 1};
  for (uint32_t level = 0; level < entry.levels; ++level)
    UploadTextureLevel(destination, 0, level, replacement.levels[level].bytes, replacement.levels[level].rowPitch);
  RecordLayoutBarrier(Slot().upload, entry.image, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  return true;
}

// Runs at every 60th present and only above the limit. An entry last checked in frame 100 is still
// kept at present 660, since 700 is not below 661, and goes at 720, where 700 is below 721.
void VulkanBackend::EvictTextures() {
  if (presentCount_ % 60 != 0 || textures_.size() <= kTextureCacheLimit) return;
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (it->second.lastCheck + kTextureIdleFrames < presentCount_ + 1) {
      Retire(it->second.image);
      it = textures_.erase(it);
    } else {
      ++it;
    }
  }
}

// Turns the stages' facts into views and samplers for all four stages, so BindTextures must have
// filled them first.
void VulkanBackend::EnsureSampler(const DrawState& state, const VertexInput& input, const StageTextures& stages,
                                  DrawBindings& out) {
  // While every coordinate lies between 0 and 1, wrapping shows only where filtering reaches
  // across an edge, so such a draw may clamp instead.
  const bool clampable = AnyStageWraps(state) && TexCoordsWithinUnit(input);
  // A vertex program counts only when the handle's low bit is set and the program has words.
  const bool program = (state.vertexShaderHandle & 1) && state.vertexShader && !state.vertexShader->programWords.empty();
  const bool fixedTransform = !input.pretransformed && !program;
  for (uint32_t i = 0; i < 4; ++i) {
    const TextureStageInfo& facts = stages.stages.facts[i];
    // A stage without a view gets the default one for its kind, so no binding stays empty; the
    // mask keeps the index within four.
    out.views[i] = stages.views[i] ? stages.views[i] : defaults_[facts.kind & 3].view;
    const uint32_t* st = state.stageStates[i];
    vulkan::SamplerContext context;
    // With neither pretransformed vertices nor a vertex program, the stage may clamp only if both
    // of these state fields are zero as well.
    context.clampWrap = clampable && (!fixedTransform || (((st[28] >> 16) & 7) == 0 && (st[21] & 7) == 0));
    context.anisotropySetting = GetSettings().anisotropic_filtering;
    context.levels = stages.levels[i];
    context.depthClass = facts.depthClass;
    context.depthFilter = depthFilter_;
    context.compareFunction = CompareFuncFromNv(state.renderStates[156]);
    out.samplers[i] = SamplerFor(vulkan::BuildSamplerState(st, context));
  }
}

// The key is a hash of the structure's bytes, padding included, so equal states share a sampler
// only when every byte is equal.
VkSampler VulkanBackend::SamplerFor(const vulkan::SamplerState& s) {
  const uint64_t h = Hash64(&s, sizeof s, HashSeed);
  auto found = samplers_.find(h);
  if (found != samplers_.end()) return found->second;
  if (samplers_.size() >= kSamplerCacheLimit) {
    // Draws of this frame may still use them: they go when the slot comes round again.
    for (auto& [key, sampler] : samplers_) {
      if (sampler) Slot().release.samplers.push_back(sampler);
    }
    samplers_.clear();
    // The count covers the custom border samplers in the cache, which is now empty.
    customBorderSamplers_ = 0;
  }
  VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = s.magLinear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.minFilter = s.minLinear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.mipmapMode = s.mipLinear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = VkSamplerAddressMode(s.addressU);
  info.addressModeV = VkSamplerAddressMode(s.addressV);
  info.addressModeW = VkSamplerAddressMode(s.addressW);
  const float maxBias = properties_.limits.maxSamplerLodBias;
  // Clamping would let a NaN through, so it is turned into 0 first. With a device limit of 16, a
  // bias of -20 becomes -16.
  info.mipLodBias = std::isnan(s.mipLodBias) ? 0.0f : std::clamp(s.mipLodBias, -maxBias, maxBias);
  // Vulkan accepts anisotropy only with the feature enabled and a value within the device's limit,
  // so both are checked here.
  info.anisotropyEnable = s.maxAnisotropy >= 2 && anisotropy_;
  info.maxAnisotropy = info.anisotropyEnable ? std::min(float(s.maxAnisotropy), properties_.limits.maxSamplerAnisotropy)
                                             : 1.0f;
  info.compareEnable = s.compareOp != 0;
  // The state holds the comparison one above Vulkan's value, so that 0 can mean none: 1 gives
  // never, 4 gives less or equal.
  info.compareOp = s.compareOp ? VkCompareOp(s.compareOp - 1) : VK_COMPARE_OP_NEVER;
  info.minLod = s.minLod;
  info.maxLod = s.maxLod;
  bool custom = false;
  // The second argument says whether a custom colour may still be used: the device must offer them
  // and the count must be below its limit. The choice comes back in custom.
  info.borderColor = VkBorderColor(vulkan::ChooseBorderColour(
      s.border, borderColours_ && customBorderSamplers_ < maxBorderColourSamplers_, custom));
  // Declared outside the branch because the create call below reads it through pNext.
  VkSamplerCustomBorderColorCreateInfoEXT customColour = {
      VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
  if (custom) {
    std::memcpy(customColour.customBorderColor.float32, s.border, sizeof s.border);
    // An undefined format leaves the sampler free of any one view format; Vulkan allows that only
    // with the customBorderColorWithoutFormat feature.
    customColour.format = VK_FORMAT_UNDEFINED;
    info.pNext = &customColour;
  }
  VkSampler sampler = VK_NULL_HANDLE;
  if (vkCreateSampler(device_, &info, nullptr, &sampler) != VK_SUCCESS) sampler = VK_NULL_HANDLE;
  if (sampler && custom) ++customBorderSamplers_;
  // A failure is stored too, as a null sampler, so the same state is not tried again until the
  // cache is emptied.
  return samplers_[h] = sampler;
}

}  // namespace gpu
