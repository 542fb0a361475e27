#pragma once
// What the benchmarks' hand-written Vulkan programs share: one instance and
// device with one queue (Vulkan 1.3, synchronization2, timeline semaphores),
// a swap chain on the window with its semaphores, and the submission of a
// frame that waits for its acquired image, signals the timeline and presents.
// Include after gpu/vulkan/vulkan_backend.h (it brings the function table).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vulkanbench {

struct BareDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
};

// The renderer's function table is loaded for this instance and device; a
// renderer started later loads its own again.
inline bool StartBareDevice(BareDevice& out, bool dynamicRendering) {
  using namespace gpu;
  if (!LoadVulkanLibrary()) return false;
  const char* instanceExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME};
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo instanceInfo = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledExtensionCount = 2;
  instanceInfo.ppEnabledExtensionNames = instanceExtensions;
  if (vkCreateInstance(&instanceInfo, nullptr, &out.instance) != VK_SUCCESS) return false;
  LoadVulkanInstanceFunctions(out.instance);
  uint32_t count = 1;
  if (vkEnumeratePhysicalDevices(out.instance, &count, &out.physical) < 0 || !out.physical) return false;
  const float priority = 1;
  VkDeviceQueueCreateInfo queueInfo = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  const char* deviceExtensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  v13.synchronization2 = VK_TRUE;
  v13.dynamicRendering = dynamicRendering ? VK_TRUE : VK_FALSE;
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13};
  v12.timelineSemaphore = VK_TRUE;
  VkDeviceCreateInfo deviceInfo = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &v12};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = 1;
  deviceInfo.ppEnabledExtensionNames = deviceExtensions;
  if (vkCreateDevice(out.physical, &deviceInfo, nullptr, &out.device) != VK_SUCCESS) return false;
  LoadVulkanDeviceFunctions(out.device);
  vkGetDeviceQueue(out.device, 0, 0, &out.queue);
  return true;
}

// The swap chain with what a frame needs to use it: a binary semaphore for
// each of two frame slots' acquired image, one for each image's rendering,
// the timeline the slots wait on, and each slot's command pool with one
// command buffer.
struct BareChain {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR chain = VK_NULL_HANDLE;
  VkExtent2D extent = {};
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  std::vector<VkImage> images;
  VkSemaphore acquired[2] = {};
  std::vector<VkSemaphore> rendered;
  VkSemaphore timeline = VK_NULL_HANDLE;
  uint64_t values[2] = {};
  uint64_t counter = 0;
  VkCommandPool pools[2] = {};
  VkCommandBuffer buffers[2] = {};
};

// The immediate present mode when the surface offers it (vsync off), else
// FIFO; max(minImageCount + 1, leastImages) images lowered to maxImageCount.
inline bool MakeBareChain(const BareDevice& d, HWND window, uint32_t leastImages, BareChain& out) {
  using namespace gpu;
  VkWin32SurfaceCreateInfoKHR surfaceInfo = {VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
  surfaceInfo.hinstance = GetModuleHandleW(nullptr);
  surfaceInfo.hwnd = window;
  if (vkCreateWin32SurfaceKHR(d.instance, &surfaceInfo, nullptr, &out.surface) != VK_SUCCESS) return false;
  VkSurfaceCapabilitiesKHR caps = {};
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d.physical, out.surface, &caps);
  VkSwapchainCreateInfoKHR info = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = out.surface;
  info.minImageCount = std::max(caps.minImageCount + 1, leastImages);
  if (caps.maxImageCount && info.minImageCount > caps.maxImageCount) info.minImageCount = caps.maxImageCount;
  info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = out.extent = caps.currentExtent;
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  uint32_t modeCount = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(d.physical, out.surface, &modeCount, nullptr);
  std::vector<VkPresentModeKHR> modes(modeCount);
  vkGetPhysicalDeviceSurfacePresentModesKHR(d.physical, out.surface, &modeCount, modes.data());
  const bool immediate = std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_IMMEDIATE_KHR) != modes.end();
  info.presentMode = out.mode = immediate ? VK_PRESENT_MODE_IMMEDIATE_KHR : VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  if (vkCreateSwapchainKHR(d.device, &info, nullptr, &out.chain) != VK_SUCCESS) return false;
  uint32_t count = 0;
  vkGetSwapchainImagesKHR(d.device, out.chain, &count, nullptr);
  out.images.resize(count);
  vkGetSwapchainImagesKHR(d.device, out.chain, &count, out.images.data());
  const VkSemaphoreCreateInfo binary = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  out.rendered.resize(count);
  for (VkSemaphore& s : out.rendered) vkCreateSemaphore(d.device, &binary, nullptr, &s);
  for (VkSemaphore& s : out.acquired) vkCreateSemaphore(d.device, &binary, nullptr, &s);
  for (int i = 0; i < 2; ++i) {
    const VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    if (vkCreateCommandPool(d.device, &poolInfo, nullptr, &out.pools[i]) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = out.pools[i];
    allocate.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(d.device, &allocate, &out.buffers[i]) != VK_SUCCESS) return false;
  }
  VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  const VkSemaphoreCreateInfo timeline = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  return vkCreateSemaphore(d.device, &timeline, nullptr, &out.timeline) == VK_SUCCESS;
}

// One image's layout change with the stages and accesses on either side.
inline void ImageBarrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                         VkPipelineStageFlags2 fromStage, VkAccessFlags2 fromAccess, VkPipelineStageFlags2 toStage,
                         VkAccessFlags2 toAccess) {
  VkImageMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = fromStage;
  barrier.srcAccessMask = fromAccess;
  barrier.dstStageMask = toStage;
  barrier.dstAccessMask = toAccess;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  gpu::vkCmdPipelineBarrier2(commands, &dependency);
}

// Waits until the frame last submitted from `slot` is done.
inline void WaitForSlot(const BareDevice& d, const BareChain& c, int slot) {
  VkSemaphoreWaitInfo wait = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wait.semaphoreCount = 1;
  wait.pSemaphores = &c.timeline;
  wait.pValues = &c.values[slot];
  gpu::vkWaitSemaphores(d.device, &wait, UINT64_MAX);
}

// Submits `commands` (recorded for image `index`, acquired with the slot's
// semaphore), which wait for the image at `waitStage`, and presents it.
inline void SubmitAndPresent(const BareDevice& d, BareChain& c, VkCommandBuffer commands, int slot, uint32_t index,
                             VkPipelineStageFlags2 waitStage) {
  using namespace gpu;
  VkCommandBufferSubmitInfo commandInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  commandInfo.commandBuffer = commands;
  VkSemaphoreSubmitInfo waitOn = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  waitOn.semaphore = c.acquired[slot];
  waitOn.stageMask = waitStage;
  VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                      {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  signals[0].semaphore = c.rendered[index];
  signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  signals[1].semaphore = c.timeline;
  signals[1].value = c.values[slot] = ++c.counter;
  signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.waitSemaphoreInfoCount = 1;
  submit.pWaitSemaphoreInfos = &waitOn;
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &commandInfo;
  submit.signalSemaphoreInfoCount = 2;
  submit.pSignalSemaphoreInfos = signals;
  vkQueueSubmit2(d.queue, 1, &submit, VK_NULL_HANDLE);
  VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &c.rendered[index];
  present.swapchainCount = 1;
  present.pSwapchains = &c.chain;
  present.pImageIndices = &index;
  vkQueuePresentKHR(d.queue, &present);
}

// After the device is idle: the chain, then (with `device`) the device and
// the instance. Either may be only partly made.
inline void DestroyBareChain(const BareDevice& d, BareChain& c) {
  using namespace gpu;
  if (d.device) {
    for (VkCommandPool p : c.pools) vkDestroyCommandPool(d.device, p, nullptr);
    for (VkSemaphore s : c.rendered) vkDestroySemaphore(d.device, s, nullptr);
    for (VkSemaphore s : {c.acquired[0], c.acquired[1], c.timeline}) vkDestroySemaphore(d.device, s, nullptr);
    vkDestroySwapchainKHR(d.device, c.chain, nullptr);
  }
  if (d.instance) vkDestroySurfaceKHR(d.instance, c.surface, nullptr);
  c = {};
}

inline void DestroyBareDevice(BareDevice& d) {
  if (d.device) gpu::vkDestroyDevice(d.device, nullptr);
  if (d.instance) gpu::vkDestroyInstance(d.instance, nullptr);
  d = {};
}

}  // namespace vulkanbench
