// Frame slots on one timeline semaphore: submission, the rotation after a
// present, waits from the title thread, and the lost flag.
#include "gpu/vulkan/created.h"
#include "gpu/vulkan/vulkan_backend.h"
#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

using vulkan::Created;

// Gives each frame slot a command pool, an upload and a draw command buffer, an upload buffer and
// an acquire semaphore, and tracks the slots' GPU work on one shared timeline semaphore. Submit
// closes the current slot's buffers, signals the next timeline value and stores it in the slot.
// Rotate moves on, waits for the value stored in the slot it arrives at and only then resets it,
// since the GPU may use its commands and resources until that point. Once lost_ is set, waits
// return at once instead of blocking on values that may never arrive.
bool VulkanBackend::CreateFrameResources() {
  for (FrameSlot& slot : slots_) {
    VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = family_;
    if (!Created(vkCreateCommandPool(device_, &poolInfo, nullptr, &slot.pool), "vkCreateCommandPool")) {
      slot.pool = VK_NULL_HANDLE;
      return false;
    }
    VkCommandBufferAllocateInfo bufferInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    bufferInfo.commandPool = slot.pool;
    bufferInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bufferInfo.commandBufferCount = 2;
    VkCommandBuffer buffers[2] = {};
    if (!Created(vkAllocateCommandBuffers(device_, &bufferInfo, buffers), "vkAllocateCommandBuffers")) return false;
    slot.upload = buffers[0];
    slot.draw = buffers[1];
    if (!CreateBuffer(vulkan::kUploadBufferSize, 0xD1,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, slot.uploadBuffer)) {
      Log(LogError, "vulkan: no upload buffer for a frame slot");
      return false;
    }
    VkSemaphoreCreateInfo semaphoreInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!Created(vkCreateSemaphore(device_, &semaphoreInfo, nullptr, &slot.acquire), "vkCreateSemaphore")) {
      slot.acquire = VK_NULL_HANDLE;
      return false;
    }
  }
  // The counter starts at 0, so a wait for value 0 passes at once.
  VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  type.initialValue = 0;
  VkSemaphoreCreateInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  if (!Created(vkCreateSemaphore(device_, &info, nullptr, &timeline_), "vkCreateSemaphore")) {
    timeline_ = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

void VulkanBackend::BeginFrameCommands() {
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(Slot().upload, &begin);
  vkBeginCommandBuffer(Slot().draw, &begin);
}

// The GPU must be done with the slot before this runs, as a pool can't be reset while its command
// buffers are pending. BeginFrameCommands opens the buffers of Slot(), not of the argument, so
// callers pass the current slot.
void VulkanBackend::StartSlot(FrameSlot& slot) {
  vkResetCommandPool(device_, slot.pool, 0);
  DestroyResource(slot.release);
  slot.used = 0;
  BeginFrameCommands();
}

void VulkanBackend::WaitTimeline(uint64_t value) {
  if (lost_.load()) return;
  uint64_t reached = 0;
  // Polling first lets a value already reached return without blocking and without
  // NoteWorkOutsideHolds.
  if (vkGetSemaphoreCounterValue(device_, timeline_, &reached) == VK_SUCCESS && reached >= value) return;
  VkSemaphoreWaitInfo wait = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wait.semaphoreCount = 1;
  wait.pSemaphores = &timeline_;
  wait.pValues = &value;
  NoteWorkOutsideHolds();  // never while guest memory is held
  if (vkWaitSemaphores(device_, &wait, UINT64_MAX) == VK_ERROR_DEVICE_LOST) lost_.exchange(true);
}

void VulkanBackend::Submit(bool wait, const PresentPair* present) {
  FrameSlot& slot = Slot();
  EndRendering();
  vkEndCommandBuffer(slot.upload);
  vkEndCommandBuffer(slot.draw);

  // Upload goes ahead of draw, so barriers recorded there take effect before the frame's draws,
  // whichever of the two was recorded first.
  VkCommandBufferSubmitInfo buffers[2] = {{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO},
                                          {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO}};
  buffers[0].commandBuffer = slot.upload;
  buffers[1].commandBuffer = slot.draw;
  VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                      {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  signals[0].semaphore = timeline_;
  signals[0].value = ++timelineCounter_;
  signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSemaphoreSubmitInfo waitInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 2;
  submit.pCommandBufferInfos = buffers;
  submit.signalSemaphoreInfoCount = 1;
  submit.pSignalSemaphoreInfos = signals;
  if (present) {
    waitInfo.semaphore = present->wait;
    waitInfo.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    signals[1].semaphore = present->signal;
    signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &waitInfo;
    submit.signalSemaphoreInfoCount = 2;
  }
  VkResult result = injectLoss_ ? VK_ERROR_DEVICE_LOST : vkQueueSubmit2(queue_, 1, &submit, VK_NULL_HANDLE);
  // The exchange logs only the first failure. A failed submit never signals its value, so lost_
  // must be set before the WaitTimeline below, which would otherwise block forever.
  if (result != VK_SUCCESS && !lost_.exchange(true)) {
    Log(LogError, "vulkan: submit failed (%d), the GPU is lost", static_cast<int>(result));
  }
  slot.timelineValue = timelineCounter_;
  // Without a wait the slot stays closed, and nothing more can be recorded into it until StartSlot
  // reopens it.
  if (!wait) return;
  WaitTimeline(slot.timelineValue);
  StartSlot(slot);
}

void VulkanBackend::Rotate() {
  ++frameCounter_;
  FrameSlot& slot = Slot();
  WaitTimeline(slot.timelineValue);
  StartSlot(slot);
}

void VulkanBackend::WaitIdle() {
  if (!device_ || !initialised_) return;
  Submit(true, nullptr);
  RetireVisibilityTests();
}

// The mask picks one of four entries, so frame 6 reads entry 2.
void VulkanBackend::WaitFrameSlot(uint32_t frame) {
  const uint64_t value = presentValues_[frame & 3].load();
  if (!timeline_) return;
  WaitTimeline(value);
}

}  // namespace gpu
