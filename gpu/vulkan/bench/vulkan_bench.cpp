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

// The Vulkan functions the renderer fetched (vulkan_functions.h).
using namespace gpu;
using vulkanbench::Pump;
using vulkanbench::Seconds;

// Rounds of each loop, alternating, so that one swing of the shared machine
// lands in one round of one loop and the medians hold.
constexpr int kRounds = 5;
constexpr int kRoundFrames = 300;

// The least a Vulkan program does to clear and show a window: one device,
// a swap chain, two command buffers on a timeline semaphore. It is made once
// and kept beside the renderer's on the same window for every round.
//
// Both loops present alike: the immediate present mode when the surface
// offers it (vsync off: the renderer's chain follows GetSettings().vsync,
// set false below), else FIFO; max(minImageCount + 1, 4) images lowered to
// maxImageCount (the renderer's SwapchainImageCount); at most two frames in
// flight (here two slots, there the wait for the previous present after
// each one is handed over); the message pump after each present.
class BareLoop {
 public:
  bool Start(HWND window) {
    if (!LoadVulkanLibrary()) return false;
    const char* instanceExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME};
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instanceInfo = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    instanceInfo.enabledExtensionCount = 2;
    instanceInfo.ppEnabledExtensionNames = instanceExtensions;
    if (vkCreateInstance(&instanceInfo, nullptr, &instance_) != VK_SUCCESS) return false;
    LoadVulkanInstanceFunctions(instance_);
    VkWin32SurfaceCreateInfoKHR surfaceInfo = {VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
    surfaceInfo.hinstance = GetModuleHandleW(nullptr);
    surfaceInfo.hwnd = window;
    vkCreateWin32SurfaceKHR(instance_, &surfaceInfo, nullptr, &surface_);
    uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance_, &count, &physical);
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
    if (vkCreateDevice(physical, &deviceInfo, nullptr, &device_) != VK_SUCCESS) return false;
    LoadVulkanDeviceFunctions(device_);
    vkGetDeviceQueue(device_, 0, 0, &queue_);

    VkSurfaceCapabilitiesKHR caps = {};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface_, &caps);
    VkSwapchainCreateInfoKHR chainInfo = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    chainInfo.surface = surface_;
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
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface_, &modeCount, nullptr);
    std::vector<VkPresentModeKHR> modes(modeCount);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface_, &modeCount, modes.data());
    if (std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_IMMEDIATE_KHR) == modes.end()) {
      chainInfo.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    }
    chainInfo.clipped = VK_TRUE;
    if (vkCreateSwapchainKHR(device_, &chainInfo, nullptr, &chain_) != VK_SUCCESS) return false;
    uint32_t imageCount = 0;
    vkGetSwapchainImagesKHR(device_, chain_, &imageCount, nullptr);
    images_.resize(imageCount);
    vkGetSwapchainImagesKHR(device_, chain_, &imageCount, images_.data());
    std::printf("vulkan_bench: bare loop: %u swap chain images, present mode %d\n", imageCount,
                static_cast<int>(chainInfo.presentMode));

    VkSemaphoreCreateInfo binary = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    acquired_.resize(2);
    rendered_.resize(imageCount);
    for (auto& s : acquired_) vkCreateSemaphore(device_, &binary, nullptr, &s);
    for (auto& s : rendered_) vkCreateSemaphore(device_, &binary, nullptr, &s);
    VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo timelineInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
    vkCreateSemaphore(device_, &timelineInfo, nullptr, &timeline_);
    for (int i = 0; i < 2; ++i) {
      VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      vkCreateCommandPool(device_, &poolInfo, nullptr, &pools_[i]);
      VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      allocate.commandPool = pools_[i];
      allocate.commandBufferCount = 1;
      vkAllocateCommandBuffers(device_, &allocate, &buffers_[i]);
    }
    return true;
  }

  // Frames per second over `frames` frames, after the queue went idle.
  double Run(int frames) {
    if (!chain_) return 0;
    vkDeviceWaitIdle(device_);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < frames; ++n) {
      if (!Frame()) return 0;
    }
    vkDeviceWaitIdle(device_);
    return frames / Seconds(start);
  }

  ~BareLoop() {
    if (device_) {
      vkDeviceWaitIdle(device_);
      for (int i = 0; i < 2; ++i) vkDestroyCommandPool(device_, pools_[i], nullptr);
      vkDestroySemaphore(device_, timeline_, nullptr);
      for (auto s : acquired_) vkDestroySemaphore(device_, s, nullptr);
      for (auto s : rendered_) vkDestroySemaphore(device_, s, nullptr);
      vkDestroySwapchainKHR(device_, chain_, nullptr);
      vkDestroyDevice(device_, nullptr);
    }
    if (instance_) {
      vkDestroySurfaceKHR(instance_, surface_, nullptr);
      vkDestroyInstance(instance_, nullptr);
    }
  }

 private:
  bool Frame() {
    const int slot = frame_ & 1;
    VkSemaphoreWaitInfo wait = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wait.semaphoreCount = 1;
    wait.pSemaphores = &timeline_;
    wait.pValues = &values_[slot];
    vkWaitSemaphores(device_, &wait, UINT64_MAX);
    uint32_t index = 0;
    if (vkAcquireNextImageKHR(device_, chain_, UINT64_MAX, acquired_[slot], VK_NULL_HANDLE, &index) < 0) return false;
    vkResetCommandPool(device_, pools_[slot], 0);
    VkCommandBuffer commands = buffers_[slot];
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    VkImageMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = images_[index];
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(commands, &dependency);
    const VkClearColorValue colour = {{0.1f * (frame_ % 10), 0.2f, 0.3f, 1}};
    vkCmdClearColorImage(commands, images_[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                         &barrier.subresourceRange);
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_NONE;
    barrier.dstAccessMask = VK_ACCESS_2_NONE;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    vkCmdPipelineBarrier2(commands, &dependency);
    vkEndCommandBuffer(commands);
    VkCommandBufferSubmitInfo commandInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    commandInfo.commandBuffer = commands;
    VkSemaphoreSubmitInfo waitOn = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    waitOn.semaphore = acquired_[slot];
    waitOn.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    signals[0].semaphore = rendered_[index];
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signals[1].semaphore = timeline_;
    signals[1].value = values_[slot] = ++counter_;
    signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &waitOn;
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &commandInfo;
    submit.signalSemaphoreInfoCount = 2;
    submit.pSignalSemaphoreInfos = signals;
    vkQueueSubmit2(queue_, 1, &submit, VK_NULL_HANDLE);
    VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &rendered_[index];
    present.swapchainCount = 1;
    present.pSwapchains = &chain_;
    present.pImageIndices = &index;
    vkQueuePresentKHR(queue_, &present);
    Pump();
    ++frame_;
    return true;
  }

  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkSwapchainKHR chain_ = VK_NULL_HANDLE;
  std::vector<VkImage> images_;
  std::vector<VkSemaphore> acquired_, rendered_;
  VkSemaphore timeline_ = VK_NULL_HANDLE;
  VkCommandPool pools_[2] = {};
  VkCommandBuffer buffers_[2] = {};
  uint64_t values_[2] = {};
  uint64_t counter_ = 0;
  uint64_t frame_ = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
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
  BareLoop bare;
  if (!bare.Start(window)) {
    std::printf("vulkan_bench: the bare loop did not start\n");
    return 1;
  }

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
  int n = 0;
  auto frame = [&] {
    backend->Clear(*state, 0, nullptr, flags, 0xFF000000u | (n * 0x010203u), 0, 0);
    backend->Present(front);
    if (n > 0) backend->WaitFrameSlot(n - 1);
    Pump();
    ++n;
  };
  auto renderer = [&](int frames) {
    for (int i = 0; i < 10; ++i) frame();  // a changed render scale settles
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) frame();
    backend->WaitFrameSlot(n - 1);
    return frames / Seconds(start);
  };
  uint32_t objects10 = 0, objects1000 = 0;
  while (n < 10) frame();
  const uint64_t held10 = DeviceMemoryInUse(*backend, objects10);
  const uint64_t private10 = WorkingSet();
  while (n < 1000) frame();
  const uint64_t held1000 = DeviceMemoryInUse(*backend, objects1000);
  const uint64_t private1000 = WorkingSet();

  // Alternating rounds: the bare loop, the renderer at the render scale of
  // the desktop's height, and at render scale 1 (an output 480 rows high, so
  // the target is the guest's 640 x 480, drawn up into the same window: what
  // the scaled target's pixels cost).
  const uint32_t outputWidth = GetSettings().width, outputHeight = GetSettings().height;
  const float scale = GetRenderScale(480);
  std::vector<double> bareRates, scaledRates, unscaledRates, scaledRatios, unscaledRatios;
  for (int round = 0; round < kRounds; ++round) {
    const double b = bare.Run(kRoundFrames);
    GetSettings().width = outputWidth;
    GetSettings().height = outputHeight;
    const double r = renderer(kRoundFrames);
    GetSettings().width = 640;
    GetSettings().height = 480;
    const double u = renderer(kRoundFrames);
    std::printf("vulkan_bench: round %d: bare %.0f, renderer %.0f, at render scale 1 %.0f frames/s\n", round + 1, b,
                r, u);
    bareRates.push_back(b);
    scaledRates.push_back(r);
    unscaledRates.push_back(u);
    scaledRatios.push_back(b > 0 ? r / b : 0);
    unscaledRatios.push_back(b > 0 ? u / b : 0);
  }

  std::printf("vulkan_bare_clear_present: %.0f frames/s (median of %d rounds of %d frames)\n", Median(bareRates),
              kRounds, kRoundFrames);
  std::printf("vulkan_renderer_clear_present: %.0f frames/s (%.2fx the bare loop, median of the rounds' ratios, "
              "goal 0.7x)\n",
              Median(scaledRates), Median(scaledRatios));
  std::printf("vulkan_renderer_clear_present_at_render_scale_1: %.0f frames/s (%.2fx the bare loop, median of the "
              "rounds' ratios; the loop above ran at render scale %.3f)\n",
              Median(unscaledRates), Median(unscaledRatios), scale);
  std::printf("vulkan_device_memory_after_10_frames: %.1f MiB in %u memory objects\n", held10 / 1048576.0, objects10);
  std::printf("vulkan_device_memory_after_1000_frames: %.1f MiB in %u memory objects\n", held1000 / 1048576.0,
              objects1000);
  std::printf("vulkan_process_working_set_after_10_frames: %.1f MiB\n", private10 / 1048576.0);
  std::printf("vulkan_process_working_set_after_1000_frames: %.1f MiB\n", private1000 / 1048576.0);
  backend.reset();
  delete state;
  return 0;
}
