// Frames per second of the renderer's clear-and-present beside a bare
// Vulkan clear-and-present loop on the same window, and the device memory
// the renderer holds after 1,000 frames beside after 10.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "gpu/vulkan/bench/bench_window.h"
#include "host/dear_imgui.h"
#include "host/display_modes.h"
#include "host/settings.h"
#include "host/window_state.h"

namespace {

using vulkanbench::Pump;
using vulkanbench::Seconds;

constexpr int kFrames = 600;

// The least a Vulkan program does to clear and show a window: one device,
// a swap chain, two command buffers on a timeline semaphore.
double BareLoop(HWND window) {
  using namespace gpu;
  if (!LoadVulkanLibrary()) return 0;
  const char* instanceExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME};
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo instanceInfo = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledExtensionCount = 2;
  instanceInfo.ppEnabledExtensionNames = instanceExtensions;
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS) return 0;
  LoadVulkanInstanceFunctions(instance);
  VkWin32SurfaceCreateInfoKHR surfaceInfo = {VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
  surfaceInfo.hinstance = GetModuleHandleW(nullptr);
  surfaceInfo.hwnd = window;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  vkCreateWin32SurfaceKHR(instance, &surfaceInfo, nullptr, &surface);
  uint32_t count = 1;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  vkEnumeratePhysicalDevices(instance, &count, &physical);
  const float priority = 1;
  VkDeviceQueueCreateInfo queueInfo = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  const char* deviceExtensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  v13.synchronization2 = VK_TRUE;
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13};
  v12.timelineSemaphore = VK_TRUE;
  VkDeviceCreateInfo deviceInfo = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &v12};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = 1;
  deviceInfo.ppEnabledExtensionNames = deviceExtensions;
  VkDevice device = VK_NULL_HANDLE;
  if (vkCreateDevice(physical, &deviceInfo, nullptr, &device) != VK_SUCCESS) return 0;
  LoadVulkanDeviceFunctions(device);
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, 0, 0, &queue);

  VkSurfaceCapabilitiesKHR caps = {};
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &caps);
  VkSwapchainCreateInfoKHR chainInfo = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  chainInfo.surface = surface;
  chainInfo.minImageCount = std::max(caps.minImageCount + 1, 4u);
  if (caps.maxImageCount && chainInfo.minImageCount > caps.maxImageCount) chainInfo.minImageCount = caps.maxImageCount;
  chainInfo.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
  chainInfo.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  chainInfo.imageExtent = caps.currentExtent;
  chainInfo.imageArrayLayers = 1;
  chainInfo.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  chainInfo.preTransform = caps.currentTransform;
  chainInfo.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  chainInfo.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
  uint32_t modeCount = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &modeCount, nullptr);
  std::vector<VkPresentModeKHR> modes(modeCount);
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &modeCount, modes.data());
  if (std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_IMMEDIATE_KHR) == modes.end()) {
    chainInfo.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  }
  chainInfo.clipped = VK_TRUE;
  VkSwapchainKHR chain = VK_NULL_HANDLE;
  if (vkCreateSwapchainKHR(device, &chainInfo, nullptr, &chain) != VK_SUCCESS) return 0;
  uint32_t imageCount = 0;
  vkGetSwapchainImagesKHR(device, chain, &imageCount, nullptr);
  std::vector<VkImage> images(imageCount);
  vkGetSwapchainImagesKHR(device, chain, &imageCount, images.data());

  VkSemaphoreCreateInfo binary = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  std::vector<VkSemaphore> acquired(2), rendered(imageCount);
  for (auto& s : acquired) vkCreateSemaphore(device, &binary, nullptr, &s);
  for (auto& s : rendered) vkCreateSemaphore(device, &binary, nullptr, &s);
  VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo timelineInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  VkSemaphore timeline = VK_NULL_HANDLE;
  vkCreateSemaphore(device, &timelineInfo, nullptr, &timeline);
  VkCommandPool pools[2] = {};
  VkCommandBuffer buffers[2] = {};
  uint64_t values[2] = {};
  for (int i = 0; i < 2; ++i) {
    VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    vkCreateCommandPool(device, &poolInfo, nullptr, &pools[i]);
    VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pools[i];
    allocate.commandBufferCount = 1;
    vkAllocateCommandBuffers(device, &allocate, &buffers[i]);
  }

  uint64_t counter = 0;
  auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < kFrames; ++frame) {
    const int slot = frame & 1;
    VkSemaphoreWaitInfo wait = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wait.semaphoreCount = 1;
    wait.pSemaphores = &timeline;
    wait.pValues = &values[slot];
    vkWaitSemaphores(device, &wait, UINT64_MAX);
    uint32_t index = 0;
    if (vkAcquireNextImageKHR(device, chain, UINT64_MAX, acquired[slot], VK_NULL_HANDLE, &index) < 0) break;
    vkResetCommandPool(device, pools[slot], 0);
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(buffers[slot], &begin);
    VkImageMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = images[index];
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(buffers[slot], &dependency);
    const VkClearColorValue colour = {{0.1f * (frame % 10), 0.2f, 0.3f, 1}};
    vkCmdClearColorImage(buffers[slot], images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                         &barrier.subresourceRange);
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_NONE;
    barrier.dstAccessMask = VK_ACCESS_2_NONE;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    vkCmdPipelineBarrier2(buffers[slot], &dependency);
    vkEndCommandBuffer(buffers[slot]);
    VkCommandBufferSubmitInfo commands = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    commands.commandBuffer = buffers[slot];
    VkSemaphoreSubmitInfo waitOn = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    waitOn.semaphore = acquired[slot];
    waitOn.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    signals[0].semaphore = rendered[index];
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signals[1].semaphore = timeline;
    signals[1].value = values[slot] = ++counter;
    signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &waitOn;
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &commands;
    submit.signalSemaphoreInfoCount = 2;
    submit.pSignalSemaphoreInfos = signals;
    vkQueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE);
    VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &rendered[index];
    present.swapchainCount = 1;
    present.pSwapchains = &chain;
    present.pImageIndices = &index;
    vkQueuePresentKHR(queue, &present);
    Pump();
  }
  vkDeviceWaitIdle(device);
  const double fps = kFrames / Seconds(start);
  for (int i = 0; i < 2; ++i) vkDestroyCommandPool(device, pools[i], nullptr);
  vkDestroySemaphore(device, timeline, nullptr);
  for (auto s : acquired) vkDestroySemaphore(device, s, nullptr);
  for (auto s : rendered) vkDestroySemaphore(device, s, nullptr);
  vkDestroySwapchainKHR(device, chain, nullptr);
  vkDestroyDevice(device, nullptr);
  vkDestroySurfaceKHR(instance, surface, nullptr);
  vkDestroyInstance(instance, nullptr);
  return fps;
}

// Bytes handed out of the shared blocks (dedicated objects are counted as
// blocks only), and the number of memory objects the renderer holds.
uint64_t DeviceMemoryInUse(const gpu::VulkanBackend& backend, uint32_t& objects) {
  uint64_t total = 0;
  objects = 0;
  for (const auto& block : backend.Allocator().blocks) {
    if (!block.memory) continue;
    ++objects;
    if (block.dedicated) continue;
    uint64_t free = 0;
    for (const auto& [offset, length] : block.free) free += length;
    total += gpu::vulkan::kSharedBlockSize - free;
  }
  return total;
}

// The process's working set (Wine reports no private-byte count).
uint64_t WorkingSet() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.WorkingSetSize;
}

}  // namespace

int main() {
  HWND window = vulkanbench::MakeWindow(L"Vulkan bench");
  MainWindowHandle = window;
  StartDearImGui(window);
  GetSettings().vsync = false;
  Pump();
  const double bare = BareLoop(window);

  gpu::SurfaceRef front;
  front.header = 0x80010000;
  front.data = 0x100000;
  front.format = 0x12 << 8;
  front.size = 639 | (479u << 12);
  gpu::DrawState* state = new gpu::DrawState();
  state->target = front;
  auto backend = std::make_unique<gpu::VulkanBackend>();
  if (!backend->Init(640, 480)) {
    std::printf("vulkan_bench: the renderer did not start\n");
    return 1;
  }
  const uint32_t flags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  // As the render-thread wrapper paces the title: the wait for the previous
  // present comes after this one is handed over.
  auto frame = [&](int n) {
    backend->Clear(*state, 0, nullptr, flags, 0xFF000000u | (n * 0x010203u), 0, 0);
    backend->Present(front);
    if (n > 0) backend->WaitFrameSlot(n - 1);
    Pump();
  };
  uint32_t objects10 = 0, objects1000 = 0;
  for (int n = 0; n < 10; ++n) frame(n);
  const uint64_t held10 = DeviceMemoryInUse(*backend, objects10);
  const uint64_t private10 = WorkingSet();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 10; n < 10 + kFrames; ++n) frame(n);
  const double renderer = kFrames / Seconds(start);
  for (int n = 10 + kFrames; n < 1000; ++n) frame(n);
  const uint64_t held1000 = DeviceMemoryInUse(*backend, objects1000);
  const uint64_t private1000 = WorkingSet();
  // The same loop at render scale 1 (an output 480 rows high, so the target
  // is the guest's 640 x 480): what the scaled target's pixels cost.
  const float scaled = GetRenderScale(480);
  GetSettings().width = 640;
  GetSettings().height = 480;
  for (int n = 1000; n < 1010; ++n) frame(n);
  const auto unscaledStart = std::chrono::steady_clock::now();
  for (int n = 1010; n < 1010 + kFrames; ++n) frame(n);
  const double unscaled = kFrames / Seconds(unscaledStart);

  std::printf("vulkan_bare_clear_present: %.0f frames/s\n", bare);
  std::printf("vulkan_renderer_clear_present: %.0f frames/s (%.2fx the bare loop, goal 0.7x)\n", renderer,
              bare > 0 ? renderer / bare : 0.0);
  std::printf("vulkan_renderer_clear_present_at_render_scale_1: %.0f frames/s (%.2fx the bare loop; the loop "
              "above ran at render scale %.3f)\n",
              unscaled, bare > 0 ? unscaled / bare : 0.0, scaled);
  std::printf("vulkan_device_memory_after_10_frames: %.1f MiB in %u memory objects\n", held10 / 1048576.0, objects10);
  std::printf("vulkan_device_memory_after_1000_frames: %.1f MiB in %u memory objects\n", held1000 / 1048576.0,
              objects1000);
  std::printf("vulkan_process_working_set_after_10_frames: %.1f MiB\n", private10 / 1048576.0);
  std::printf("vulkan_process_working_set_after_1000_frames: %.1f MiB\n", private1000 / 1048576.0);
  backend.reset();
  delete state;
  return 0;
}
