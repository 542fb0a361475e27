// Device memory: shared 64 MiB blocks (mapped once when host-visible),
// dedicated objects for large requests, buffers with bound memory, release
// lists and the per-frame upload rule.
#include <algorithm>

#include "gpu/vulkan/vulkan_backend.h"
#include "gpu/perf_counters.h"
#include "gpu/vulkan/level_layout.h"
#include "host/log.h"

namespace gpu {

// Finds a memory type, then either carves a range from an existing shared block or allocates a new
// block, shared or dedicated by size. It returns false when no type fits or the driver is out of
// memory, and out is then left as it was.
bool VulkanBackend::AllocateMemory(MemoryAllocator& allocator, const VkMemoryRequirements& requirements,
                                   uint32_t requiredFlags, uint8_t linear, Allocation& out) {
  uint32_t flags[VK_MAX_MEMORY_TYPES] = {};
  const uint32_t typeCount = std::min<uint32_t>(allocator.properties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
  for (uint32_t i = 0; i < typeCount; ++i) flags[i] = allocator.properties.memoryTypes[i].propertyFlags;
  const int type = vulkan::ChooseMemoryType(flags, typeCount, requirements.memoryTypeBits, requiredFlags);
  if (type < 0) return false;
  const bool shared = requirements.size <= vulkan::kSharedRequestLimit;
  // Keeps a zero alignment from reaching TakeFreeRange.
  const uint64_t alignment = std::max<uint64_t>(requirements.alignment, 1);

  int32_t index = -1;
  uint64_t offset = 0;
  if (shared) {
    for (size_t i = 0; i < allocator.blocks.size() && index < 0; ++i) {
      MemoryBlock& block = allocator.blocks[i];
      // First fit among blocks of the same type. Buffers and images with different linear values
      // never share a block, so the driver's bufferImageGranularity, which applies between linear
      // and optimal neighbours, needn't be considered.
      if (block.memory && !block.dedicated && block.type == static_cast<uint32_t>(type) && block.linear == linear &&
          vulkan::TakeFreeRange(block.free, requirements.size, alignment, offset)) {
        index = static_cast<int32_t>(i);
      }
    }
  }
  if (index < 0) {
    VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = shared ? vulkan::kSharedBlockSize : requirements.size;
    info.memoryTypeIndex = static_cast<uint32_t>(type);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (vkAllocateMemory(allocator.device, &info, nullptr, &memory) != VK_SUCCESS) return false;
    MemoryBlock block;
    block.memory = memory;
    // The whole block is mapped once, because Vulkan doesn't let a memory object be mapped again
    // while it's mapped. A failed mapping isn't an error here: the allocation succeeds with a null
    // mapped pointer, which users of the memory must test.
    if (flags[type] & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
      if (vkMapMemory(allocator.device, memory, 0, VK_WHOLE_SIZE, 0, &block.mapped) != VK_SUCCESS) {
        block.mapped = nullptr;
      }
    }
    block.type = static_cast<uint32_t>(type);
    block.linear = linear;
    block.dedicated = shared ? 0 : 1;
    if (shared) block.free.emplace(0, vulkan::kSharedBlockSize);
    // Allocations refer to blocks by index, so entries are never removed or moved. A slot emptied
    // by FreeMemoryBlock is refilled first, and the list grows only when there is none.
    for (size_t i = 0; i < allocator.blocks.size() && index < 0; ++i) {
      if (!allocator.blocks[i].memory) index = static_cast<int32_t>(i);
    }
    if (index < 0) {
      index = static_cast<int32_t>(allocator.blocks.size());
      allocator.blocks.emplace_back();
    }
    allocator.blocks[index] = std::move(block);
    if (shared) vulkan::TakeFreeRange(allocator.blocks[index].free, requirements.size, alignment, offset);
  }
  const MemoryBlock& block = allocator.blocks[index];
  out.memory = block.memory;
  out.offset = offset;
  out.size = requirements.size;
  // Each allocation gets its own address inside the shared mapping: at offset 4096 it's the
  // block's address plus 4096.
  out.mapped = block.mapped ? static_cast<uint8_t*>(block.mapped) + offset : nullptr;
  out.block = index;
  return true;
}

// A negative index means there's no memory to give back. A dedicated block is freed and its slot
// left empty for AllocateMemory to reuse, while a shared block stays allocated even when all of it
// is free. The object bound to the range must be destroyed beforehand.
void VulkanBackend::FreeMemoryBlock(VkDevice device, MemoryBlock* blocks, Allocation& allocation) {
  if (allocation.block < 0) return;
  MemoryBlock& block = blocks[allocation.block];
  if (block.dedicated) {
    vkFreeMemory(device, block.memory, nullptr);
    block = MemoryBlock();
  } else {
    vulkan::ReturnFreeRange(block.free, allocation.offset, allocation.size);
  }
  allocation = Allocation();
}

bool VulkanBackend::CreateBuffer(uint64_t size, uint32_t usage, uint32_t requiredFlags, Buffer& out) {
  out = Buffer();
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Vulkan forbids buffers of size zero, so an empty request still gets 4 bytes.
  info.size = std::max<uint64_t>(size, 4);
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device_, &info, nullptr, &out.buffer) != VK_SUCCESS) {
    out.buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements = {};
  vkGetBufferMemoryRequirements(device_, out.buffer, &requirements);
  bool ok = AllocateMemory(allocator_, requirements, requiredFlags, 1, out.allocation);
  // Flags above the lowest three are only a preference. Host-visible, coherent and cached is 2 + 4
  // + 8 = 14; if no such memory can be had, the second try asks for 14 & 7 = 6, without the cached
  // bit.
  if (!ok && (requiredFlags & ~7u)) ok = AllocateMemory(allocator_, requirements, requiredFlags & 7, 1, out.allocation);
  if (ok) ok = vkBindBufferMemory(device_, out.buffer, out.allocation.memory, out.allocation.offset) == VK_SUCCESS;
  // Releases the buffer and any memory it got, so a failed call leaves nothing for the caller to
  // clean up.
  if (!ok) DestroyBuffer(out);
  return ok;
}

// Destroys at once, so the GPU must have finished the work that used these objects.
void VulkanBackend::DestroyResource(ReleaseList& list) {
  for (Image& image : list.images) DestroyImage(image);
  for (Buffer& buffer : list.buffers) DestroyBuffer(buffer);
  for (VkSampler sampler : list.samplers) vkDestroySampler(device_, sampler, nullptr);
  list = ReleaseList();
}

// Hands out space in the current slot's upload buffer and falls back to a separate buffer when the
// request doesn't fit. Callers must test host, which is null when no buffer could be made or
// mapped.
VulkanBackend::UploadSpace VulkanBackend::AllocUpload(uint64_t size, uint64_t alignment) {
  FrameSlot& slot = Slot();
  UploadSpace space;
  uint64_t offset = 0;
  Perf().uploadBytes += size;
  if (vulkan::FitUpload(slot.used, vulkan::kUploadBufferSize, size, alignment, offset)) {
    space.buffer = slot.uploadBuffer.buffer;
    space.offset = offset;
    space.host = slot.uploadBuffer.allocation.mapped ? slot.uploadBuffer.allocation.mapped + offset : nullptr;
    return space;
  }
  ++Perf().uploadOverflows;
  Buffer overflow;
  if (!CreateBuffer(size, 0xD1, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    overflow)) {
    Log(LogError, "vulkan: no %llu byte upload buffer", static_cast<unsigned long long>(size));
    return space;
  }
  space.buffer = overflow.buffer;
  space.host = overflow.allocation.mapped;
  // The slot's release list becomes the owner, so the caller never frees the space. The buffer has
  // to outlive the commands that read from it.
  slot.release.buffers.push_back(overflow);
  return space;
}

// Records the copy of one level into the slot's upload commands. No barrier is issued here, so the
// image must already be in the transfer destination layout when the copy runs. Without upload
// space the level is skipped and keeps its old content.
void VulkanBackend::UploadTextureLevel(const LevelDestination& texture, uint32_t layer, uint32_t level,
                                       const std::vector<uint8_t>& bytes, uint32_t rowPitch) {
  const vulkan::LevelLayout layout =
      vulkan::LayoutLevel(texture.dxgiFormat, texture.width, texture.height, texture.depth, level);
  // A copy's buffer offset must be a multiple of the texel block size, and 16 covers both the 8
  // and the 16 byte BC blocks.
  const UploadSpace space = AllocUpload(layout.totalBytes, 16);
  if (!space.host) return;
  vulkan::FillLevelRows(layout, bytes, rowPitch, space.host);
  VkBufferImageCopy region = {};
  region.bufferOffset = space.offset;
  region.bufferRowLength = layout.bufferRowLength;
  region.bufferImageHeight = layout.bufferImageHeight;
  // The order is aspect, mip level, first layer, layer count, so level comes before layer, unlike
  // in this function's parameters.
  region.imageSubresource = {texture.aspect, level, layer, 1};
  region.imageExtent = {layout.width, layout.height, layout.depth};
  vkCmdCopyBufferToImage(Slot().upload, space.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Defers destruction, since commands already recorded may still use the image. Ownership moves to
// the slot's release list and the caller's object is emptied.
void VulkanBackend::Retire(Image& image) {
  if (!image.image) return;
  // An image can't be retired while it's being rendered to, so rendering ends first. The test
  // compares addresses, so callers must pass the original Image and not a copy.
  if (renderingColour_ == &image || renderingDepth_ == &image) EndRendering();
  Slot().release.images.push_back(image);
  image = Image();
}

}  // namespace gpu
