// Read-back of render targets into guest memory: at once (the GPU waited
// for), and from late copies that a lock queued earlier and a later lock
// takes, finished, on the title thread without waiting. Targets that are not
// B8G8R8A8 at the guest size are first drawn at the guest size.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <algorithm>
#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_rows.h"
#include "gpu/guest_memory.h"
#include "gpu/perf_stats.h"
#include "host/log.h"
#include "kernel/guest_check.h"

namespace gpu {

namespace {

// Memory a processor reads fast: host-visible, coherent and cached.
constexpr uint32_t kReadbackMemory = 0xE;
// A target not used in the last 8 presents is not read back.
constexpr uint64_t kMaxTargetAge = 8;

CountedLog lostReadBacks;

bool AtGuestSize(const VulkanBackend::Target& target) {
  return target.hostWidth == target.width && target.hostHeight == target.height && target.format == 87;
}

// The hash the target cache compares with, so that written-back bytes are
// not taken for new processor writes.
uint64_t GuestPixelsHash(uint32_t address, uint32_t size) {
  if (!kernel::IsGuestRangeValid(address, size)) return 0;
  return HashGuestRange(address, size);
}

// Writes the B8G8R8A8 rows in the guest's format `code` into the guest
// allocation of `size` bytes at `address`, keeping the pixels in `kept` when
// given (made width x height words before the hold, so that nothing is
// allocated under it); false (nothing written) when those bytes are not
// guest memory.
bool WriteRows(uint32_t address, uint32_t size, const uint8_t* rows, uint32_t width, uint32_t height, uint32_t code,
               std::vector<uint32_t>* kept) {
  const uint32_t bytes = GuestPixelBytes(code);
  const uint64_t image = uint64_t(RowPitch(width, bytes)) * (height - 1) + uint64_t(width) * bytes;
  const uint32_t extent = uint32_t(std::min<uint64_t>(image, size));
  if (extent == 0) return true;
  // The rows come after a wait for the GPU, and another guest thread may
  // have freed the allocation meanwhile: check and write in one step.
  const GuestMemoryHold hold;
  if (!kernel::IsGuestRangeValid(address, extent)) return false;
  WriteGuestRows(code, kernel::GuestBase + address, extent, rows, width * 4, width, height, kept);
  return true;
}

}  // namespace

VulkanBackend::Target* VulkanBackend::ReadableTarget(uint32_t address) {
  auto found = targets_.find(TargetKey(address, 0));
  if (found == targets_.end()) return nullptr;
  const auto use = lastTargetUse_.find(address);
  const uint64_t age = use == lastTargetUse_.end() ? presentCount_ : presentCount_ - use->second;
  return age > kMaxTargetAge ? nullptr : &found->second;
}

void VulkanBackend::ReadBack(uint32_t address, uint32_t size) {
  if (!initialised_) return;
  Target* target = ReadableTarget(address);
  if (!target || !target->drawn) return;
  if (!ReadBackFits(target->width, target->height, size, address, GuestPixelBytes(target->guestFormat))) return;
  if (size == 0) return;  // no guest bytes to fill
  ++Perf().readBacks;
  ScopedPerfTimer timer(&Perf().sync, PerfEnabled());
  const uint32_t width = target->width, height = target->height;
  std::vector<uint8_t> bytes;
  bool read = false;
  if (AtGuestSize(*target)) {
    read = MapReadback(target->image, width, height, bytes);
  } else {
    Image shrunk;
    read = CopyToReadback(target->image, shrunk, width, height, 1, 1.0f) && MapReadback(shrunk, width, height, bytes);
    Retire(shrunk);
  }
  if (!read) {
    // Guest memory keeps what it held: never-written bytes are not a frame.
    GPU_COUNTED_LOG(lostReadBacks, LogError, "vulkan: %08X could not be read back (%s), guest memory is unchanged",
                    address, lost_.load() ? "the GPU is lost" : "no read-back copy");
    return;
  }
  std::vector<uint32_t> kept(size_t(width) * height);
  if (!WriteRows(address, size, bytes.data(), width, height, target->guestFormat, &kept)) return;
  target->pixels = std::move(kept);
  target->drawn = 0;
  target->contentHash = GuestPixelsHash(address, target->byteSize);
}

void VulkanBackend::Lock(uint32_t address, uint32_t size) {
  if (!TakeFinishedCopy(address, size)) ReadBack(address, size);
  StartCopy(address);
}

void VulkanBackend::StartCopy(uint32_t address) {
  if (!initialised_ || lost_.load()) return;
  Target* target = ReadableTarget(address);
  if (!target) return;
  ++Perf().lateCopies;
  ScopedPerfTimer timer(&Perf().sync, PerfEnabled());
  target->contentHash = GuestPixelsHash(address, target->byteSize);
  target->pixels.clear();

  std::lock_guard<std::mutex> lock(lateCopyMutex_);
  LateCopy& record = lateCopies_[address];
  record.address = address;
  if (record.width != target->width || record.height != target->height || record.guestFormat != target->guestFormat) {
    for (Buffer& buffer : record.buffers) {
      if (buffer.buffer) Slot().release.buffers.push_back(buffer);
      buffer = Buffer();
    }
    Retire(record.image);
    record.slots = vulkan::LateCopySlots();
    record.width = target->width;
    record.height = target->height;
    record.guestFormat = target->guestFormat;
  }
  uint64_t done = 0;
  if (vkGetSemaphoreCounterValue(device_, timeline_, &done) != VK_SUCCESS) return;
  if (!record.slots.NextIsFree(done)) return;  // its last copy is still running
  Image* source = &target->image;
  if (!AtGuestSize(*target)) {
    if (!CopyToReadback(target->image, record.image, record.width, record.height, 1, 1.0f)) return;
    source = &record.image;
  }
  Buffer& buffer = record.buffers[record.slots.next];
  if (!buffer.buffer &&
      !CreateBuffer(uint64_t(record.width) * record.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kReadbackMemory,
                    buffer)) {
    return;
  }
  CopyImageToBuffer(*source, buffer, record.width, record.height);
  record.slots.Queue(timelineCounter_ + 1, presentCount_);
}

bool VulkanBackend::TakeFinishedCopy(uint32_t address, uint32_t size) {
  std::lock_guard<std::mutex> lock(lateCopyMutex_);
  auto found = lateCopies_.find(address);
  if (found == lateCopies_.end() || lost_.load()) return false;
  LateCopy& record = found->second;
  if (!ReadBackFits(record.width, record.height, size, address, GuestPixelBytes(record.guestFormat))) return false;
  uint64_t done = 0;
  if (vkGetSemaphoreCounterValue(device_, timeline_, &done) != VK_SUCCESS) return false;
  const int i = record.slots.Choose(done, presentCountCopy_.load());
  if (i < 0) return false;
  if (record.slots.timeline[i] > record.slots.taken) {
    const uint8_t* rows = record.buffers[i].allocation.mapped;
    if (!rows || !WriteRows(address, size, rows, record.width, record.height, record.guestFormat, nullptr)) return false;
    record.slots.taken = record.slots.timeline[i];
  }
  return true;
}

bool VulkanBackend::CopyToReadback(Image& source, Image& destination, uint32_t width, uint32_t height,
                                   uint32_t samples, float brightness) {
  ++Perf().shrinks;
  if (!destination.image) {
    ImageDesc desc;
    desc.format = VK_FORMAT_B8G8R8A8_UNORM;
    desc.width = width;
    desc.height = height;
    desc.usage = 0x17;  // transfer source and destination, sampled, colour attachment
    if (!CreateImage(desc, destination)) return false;
  }
  const VkPipeline pipeline = BlitPipeline(VK_FORMAT_B8G8R8A8_UNORM);
  // Without the pass the image holds nothing worth reading.
  if (!pipeline) return false;
  Transition(source, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  BeginRendering(&destination, nullptr);
  SetPassViewport(destination.width, destination.height);
  const float constants[8] = {0, 0, 1, 1, 0, 1, float(samples), brightness};
  const VkImageView views[4] = {source.view, lut_.view, VK_NULL_HANDLE, VK_NULL_HANDLE};
  DrawPass(pipeline, constants, sizeof constants, views);
  Transition(destination, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  return true;
}

void VulkanBackend::CopyImageToBuffer(Image& image, const Buffer& buffer, uint32_t width, uint32_t height) {
  Transition(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EndRendering();
  VkCommandBuffer commands = Slot().draw;
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vkCmdCopyImageToBuffer(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &region);
  VkMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(commands, &dependency);
}

bool VulkanBackend::MapReadback(Image& image, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  if (lost_.load()) return false;
  Buffer buffer;
  if (!CreateBuffer(uint64_t(width) * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kReadbackMemory, buffer)) {
    return false;
  }
  CopyImageToBuffer(image, buffer, width, height);
  Submit(true, nullptr);
  // A lost device ran nothing: the buffer holds no picture.
  const bool read = !lost_.load() && buffer.allocation.mapped;
  if (read) {
    RetireVisibilityTests();
    out.assign(buffer.allocation.mapped, buffer.allocation.mapped + uint64_t(width) * height * 4);
  }
  DestroyBuffer(buffer);
  return read;
}

void VulkanBackend::DestroyReadbackResources() {
  std::lock_guard<std::mutex> lock(lateCopyMutex_);
  for (auto& [address, record] : lateCopies_) {
    for (Buffer& buffer : record.buffers) DestroyBuffer(buffer);
    DestroyImage(record.image);
  }
  lateCopies_.clear();
  for (VkQueryPool pool : queryPools_)
    if (pool) vkDestroyQueryPool(device_, pool, nullptr);
  queryPools_.clear();
}

}  // namespace gpu
