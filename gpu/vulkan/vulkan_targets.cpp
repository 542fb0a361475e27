// The target cache: a host image at the render scale for each guest surface
// drawn into, made and cleared on first use, remade when the guest size
// changes, remade from its old contents at a new render scale, and
// CPU-written guest pixels drawn over it.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <cstring>

#include "gpu/cpu_pixels.h"
#include "gpu/draw_helpers.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_rows.h"
#include "gpu/host_limits.h"
#include "gpu/perf_counters.h"
#include "gpu/vulkan/pass_shaders.h"
#include "gpu/write_stamps.h"
#include "kernel/memory.h"

namespace gpu {

// The target's pixels are moved, not copied, into the record, so the target is without them until
// the caller hands them back, through KeepRecord or by hand as UploadCpuPixels does. A caller that
// drops the record loses them.
TargetRecord VulkanBackend::RecordOf(Target& target) {
  TargetRecord record;
  record.isDepth = target.depth;
  record.width = target.width;
  record.height = target.height;
  record.hostWidth = target.hostWidth;
  record.hostHeight = target.hostHeight;
  record.dataAddress = target.address;
  record.byteSize = target.byteSize;
  record.lastWriteStamp = target.writeStamp;
  record.contentHash = target.contentHash;
  record.drawnSinceReadBack = target.drawn;
  record.guestFormat = target.guestFormat;
  record.writtenBack = std::move(target.pixels);
  return record;
}

// Takes back only what the shared helpers may have altered: format, byte size, stamp, hash and the
// moved pixels. Sizes, address and the drawn mark stay as the target has them, so a change a
// helper makes to those in the record is lost.
void VulkanBackend::KeepRecord(Target& target, TargetRecord& record) {
  target.guestFormat = record.guestFormat;
  target.byteSize = record.byteSize;
  target.writeStamp = record.lastWriteStamp;
  target.contentHash = record.contentHash;
  target.pixels = std::move(record.writtenBack);
}

// The record is stored again whatever the answer, since RecordOf emptied the target's pixels and
// TextureChanged may have brought the stamp or hash up to date.
bool VulkanBackend::GuestPixelsChanged(Target& target) {
  TargetRecord record = RecordOf(target);
  const bool changed = TextureChanged(record);
  KeepRecord(target, record);
  return changed;
}

// Making, finding and sampling a target all build their key here, so they agree on it. Colour and
// depth at one address get different keys.
uint64_t VulkanBackend::TargetCacheKey(uint32_t address, bool depth, uint32_t width, uint32_t height) const {
  return TargetKey(address, depth ? 1 : 0, width, height, guestWidth_, guestHeight_);
}

// Most draws use the same few targets, so a ring of the last four addresses spares the map write
// for one already noted in this present. A fifth address overwrites the first slot; if the first
// address then comes again, the map merely gets the same present number once more.
void VulkanBackend::NoteTargetUse(uint32_t address) {
  for (const UseRing& entry : useRing_) {
    if (entry.address == address && entry.present == presentCount_) return;
  }
  lastTargetUse_[address] = presentCount_;
  useRing_[useRingNext_ & 3] = {address, presentCount_};
  ++useRingNext_;
}

// Returns the cached target when its guest size still matches, otherwise makes a cleared one. Null
// means the surface has no header or the image could not be made; in the second case the cache
// holds nothing under the key, since an entry of another size was already dropped.
VulkanBackend::Target* VulkanBackend::EnsureTarget(const SurfaceRef& surface, bool depth) {
  if (!surface.header) return nullptr;
  const uint32_t address = kernel::PhysicalToVirtual(surface.data);
  const SurfaceSize size = GuestSurfaceSize(surface);
  const uint64_t key = TargetCacheKey(address, depth, size.width, size.height);
  NoteTargetUse(address);
  auto found = targets_.find(key);
  if (found != targets_.end()) {
    Target& old = found->second;
    // The key alone does not settle the size, so it is compared too. On a match only the surface's
    // format is followed; the image and its contents stay.
    if (old.width == size.width && old.height == size.height) {
      TargetRecord record = RecordOf(old);
      FollowSurfaceFormat(record, SurfaceFormatCode(surface.format));
      KeepRecord(old, record);
      return &old;
    }
    // The bound pointers point into the map, so they must be cleared before the erase below or
    // they would dangle. Both go together, and BindTargets sets them as a pair.
    if (boundColour_ == &old || boundDepth_ == &old) boundColour_ = boundDepth_ = nullptr;
    Retire(old.image);
    Retire(old.sampleCopy);
    targets_.erase(found);
  }
  // The host size follows from the guest size and the render scale, held within the device's
  // largest 2D image.
  const HostExtent host =
      FitTargetHostSize(size.width, size.height, renderScale_, properties_.limits.maxImageDimension2D);
  ImageDesc desc;
  desc.format = depth ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_B8G8R8A8_UNORM;
  desc.width = host.width;
  desc.height = host.height;
  // ChangeRenderScale repeats these two usage values for the images it remakes; a use added here
  // has to be added there as well.
  desc.usage = depth ? 0x26 : 0x17;
  Target target;
  if (!CreateImage(desc, target.image)) return nullptr;
  // The clear commands below name this layout, so the image must be in it before they are
  // recorded.
  Transition(target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  if (depth) {
    const VkClearDepthStencilValue farthest = {0.0f, 0};
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(Slot().draw, target.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &farthest, 1,
                                &range);
  } else {
    // All four components are zero, so a new colour target starts with alpha 0 as well.
    const VkClearColorValue black = {};
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(Slot().draw, target.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
  }
  target.depth = depth;
  target.width = size.width;
  target.height = size.height;
  target.hostWidth = host.width;
  target.hostHeight = host.height;
  target.address = address;
  // The order matters from here: the byte size is worked out from the format, and the hash covers
  // that many bytes. Stamp and hash describe guest memory as it is now, the state later looks for
  // CPU writes start from.
  target.guestFormat = SurfaceFormatCode(surface.format);
  target.byteSize = TargetByteSize(depth, size.width, size.height, target.guestFormat);
  target.writeStamp = GetWriteStamp(address);
  target.contentHash = HashGuestRange(address, target.byteSize);
  ++Perf().newTargets;
  // The target is moved into the map only when complete, and the pointer returned is to the map's
  // element, not to the local.
  auto inserted = targets_.emplace(key, std::move(target));
  return &inserted.first->second;
}

// Looks for colour targets only and never makes one. An entry of another size counts as not found,
// and only a hit is noted as a use.
VulkanBackend::Target* VulkanBackend::FindTarget(const SurfaceRef& surface) {
  if (!surface.header) return nullptr;
  const uint32_t address = kernel::PhysicalToVirtual(surface.data);
  const SurfaceSize size = GuestSurfaceSize(surface);
  auto found = targets_.find(TargetCacheKey(address, false, size.width, size.height));
  if (found == targets_.end() || found->second.width != size.width || found->second.height != size.height) {
    return nullptr;
  }
  NoteTargetUse(address);
  return &found->second;
}

// Chooses the draw's targets through EnsureTarget, which may make them or drop old ones, and binds
// them as a pair. False means there is neither colour nor depth to draw into.
bool VulkanBackend::BindTargets(const DrawState& state) {
  Target* colour = nullptr;
  Target* depth = nullptr;
  ChooseDrawTargets(state, [this](const SurfaceRef& surface, bool isDepth) { return EnsureTarget(surface, isDepth); },
                    colour, depth);
  if (!colour && !depth) return false;
  if (colour) {
    // Pixels the CPU wrote must be in the target before the draw goes over them. Only colour
    // targets take them in.
    if (GuestPixelsChanged(*colour)) UploadCpuPixels(*colour, state.target);
    colour->drawn = 1;
  }
  if (depth) depth->drawn = 1;
  boundColour_ = colour;
  boundDepth_ = depth;
  return true;
}

void VulkanBackend::ChangeRenderScale(float scale) {
  EndRendering();
  renderScale_ = scale;
  // Each target is made again at the new scale and drawn from its old self,
  // so that what the game rendered survives the change; the old images go
  // when their slot comes round again.
  RemakeTargetsAtScale(targets_, scale, properties_.limits.maxImageDimension2D,
                       [this](Target& target, HostExtent host, uint32_t taps) {
    // Runs once for each target to be remade. The new image is made before the target is touched,
    // so on failure the target keeps its old image and host size.
    ImageDesc desc;
    desc.format = target.image.format;
    desc.width = host.width;
    desc.height = host.height;
    desc.usage = target.depth ? 0x26 : 0x17;
    Image made;
    if (!CreateImage(desc, made)) return;
    // This copy of the handles keeps the old image reachable as the source of the pass after the
    // target has taken the new one.
    Image old = target.image;
    target.image = made;
    target.hostWidth = host.width;
    target.hostHeight = host.height;
    // The copy SampleTarget made has the old host size and cannot take a copy of the new image.
    Retire(target.sampleCopy);
    Transition(old, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (target.depth) {
      // The copy writes depth alone: the stencil starts cleared, as in a new target.
      Transition(target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      const VkClearDepthStencilValue farthest = {0.0f, 0};
      const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
      vkCmdClearDepthStencilImage(Slot().draw, target.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &farthest, 1,
                                  &range);
      PassDescription pass;
      pass.hlsl = vulkan::DepthCopyPassHlsl;
      pass.vsEntry = "vs";
      pass.psEntry = "psmain";
      // Format 0 is Vulkan's undefined format: the pass has no colour attachment and writes depth
      // only.
      pass.colorFormat = 0;
      pipeline = PassPipeline(pass);
      BeginRendering(nullptr, &target.image);
    } else {
      pipeline = BlitPipeline(target.image.format);
      BeginRendering(&target.image, nullptr);
    }
    SetPassViewport(host.width, host.height);
    // No gamma table, the alpha kept, `taps` taps, colours as they are.
    const float constants[8] = {0, 0, 1, 1, 0, 1, float(taps), 1};
    // The first view is the source and the second the gamma table, which the depth copy does
    // without.
    const VkImageView views[4] = {old.view, target.depth ? VK_NULL_HANDLE : lut_.view, VK_NULL_HANDLE,
                                  VK_NULL_HANDLE};
    if (pipeline) DrawPass(pipeline, constants, sizeof constants, views);
    EndRendering();
    // Retired only after the pass that samples it has been recorded.
    Retire(old);
  });
  // The draws bind their targets again.
  boundColour_ = boundDepth_ = nullptr;
}

// Puts the prepared guest pixels into a staging image of their own size, then draws that over the
// whole target, so that they are stretched to the host size. Each early return leaves stamp and
// hash as they were, so the change is still seen later.
void VulkanBackend::UploadCpuPixels(Target& target, const SurfaceRef& surface) {
  ++Perf().targetUploads;
  TargetRecord record = RecordOf(target);
  CpuPixels pixels;
  const bool prepared = PrepareCpuPixels(record, surface, pixels);
  // The pixels go back even when nothing was prepared, because RecordOf moved them out. The rest
  // of this record is dropped on purpose: it must not count as taken in yet.
  target.pixels = std::move(record.writtenBack);
  if (!prepared) return;
  ImageDesc desc;
  desc.format = VK_FORMAT_B8G8R8A8_UNORM;
  desc.width = pixels.width;
  desc.height = pixels.height;
  desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  Image staging;
  if (!CreateImage(desc, staging)) return;
  // Four bytes a pixel, in 64 bits so that the product cannot overflow: 640x480 gives rows of 2560
  // bytes and 1228800 in all.
  const uint64_t rowBytes = uint64_t(pixels.width) * 4;
  const UploadSpace space = AllocUpload(rowBytes * pixels.height, 16);
  if (!space.host) {
    Retire(staging);
    return;
  }
  // Copied row by row because the source has its own pitch, while the upload space holds the rows
  // without gaps.
  for (uint32_t y = 0; y < pixels.height; ++y)
    std::memcpy(space.host + y * rowBytes, pixels.bytes.data() + size_t(y) * pixels.pitch, rowBytes);
  // The copy is recorded in the slot's upload buffer, and the pass below samples its result, so
  // the upload commands have to run before the draws.
  VkCommandBuffer upload = Slot().upload;
  RecordLayoutBarrier(upload, staging, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // The row length and image height left at zero tell Vulkan that the buffer's rows are tightly
  // packed, as the loop above wrote them.
  VkBufferImageCopy region = {};
  region.bufferOffset = space.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {pixels.width, pixels.height, 1};
  vkCmdCopyBufferToImage(upload, space.buffer, staging.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  RecordLayoutBarrier(upload, staging, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);

  BeginRendering(&target.image, nullptr);
  SetPassViewport(target.hostWidth, target.hostHeight);
  PassDescription pass;
  pass.hlsl = vulkan::BlitPassHlsl;
  pass.vsEntry = "vs";
  pass.psEntry = "psmain";
  pass.colorFormat = VK_FORMAT_B8G8R8A8_UNORM;
  // PrepareCpuPixels decides the blending, and it is part of the pass description the pipeline is
  // asked for with.
  pass.blend = pixels.blend;
  bool drawn = false;
  if (VkPipeline pipeline = PassPipeline(pass)) {
    const float constants[8] = {0, 0, 1, 1, 0, 1, 1, 1};
    const VkImageView views[4] = {staging.view, lut_.view, VK_NULL_HANDLE, VK_NULL_HANDLE};
    drawn = DrawPass(pipeline, constants, sizeof constants, views);
  }
  EndRendering();
  Retire(staging);
  // Taken in only once drawn: a pass that did not happen leaves the change for the next look.
  if (!drawn) return;
  // A fresh record is needed, since the first one gave its pixels back. NoteContentTaken marks the
  // content as known, and KeepRecord stores that together with the pixels.
  record = RecordOf(target);
  NoteContentTaken(record);
  KeepRecord(target, record);
}

}  // namespace gpu
