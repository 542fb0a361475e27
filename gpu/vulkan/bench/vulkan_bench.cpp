// Frames per second of the renderer's clear-and-present beside a bare
// Vulkan clear-and-present loop on the same window, and the device memory
// the renderer holds after 1,000 frames beside after 10.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "gpu/vulkan/bench/bare_vulkan.h"
#include "gpu/vulkan/bench/bench_window.h"
#include "host/dear_imgui.h"
#include "host/display_modes.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "tests/support/bench_timing.h"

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
    if (!vulkanbench::StartBareDevice(device_, false) || !vulkanbench::MakeBareChain(device_, window, 4, chain_))
      return false;
    std::printf("vulkan_bench: bare loop: %zu swap chain images, present mode %d\n", chain_.images.size(),
                static_cast<int>(chain_.mode));
    return true;
  }

  // Frames per second over `frames` frames, after the queue went idle.
  double Run(int frames) {
    if (!chain_.chain) return 0;
    vkDeviceWaitIdle(device_.device);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < frames; ++n) {
      if (!Frame()) return 0;
    }
    vkDeviceWaitIdle(device_.device);
    return frames / Seconds(start);
  }

  ~BareLoop() {
    if (device_.device) vkDeviceWaitIdle(device_.device);
    vulkanbench::DestroyBareChain(device_, chain_);
    vulkanbench::DestroyBareDevice(device_);
  }

 private:
  bool Frame() {
    const int slot = frame_ & 1;
    vulkanbench::WaitForSlot(device_, chain_, slot);
    uint32_t index = 0;
    if (vkAcquireNextImageKHR(device_.device, chain_.chain, UINT64_MAX, chain_.acquired[slot], VK_NULL_HANDLE,
                              &index) < 0)
      return false;
    vkResetCommandPool(device_.device, chain_.pools[slot], 0);
    VkCommandBuffer commands = chain_.buffers[slot];
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    const VkImage image = chain_.images[index];
    vulkanbench::ImageBarrier(commands, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE,
                              VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkClearColorValue colour = {{0.1f * (frame_ % 10), 0.2f, 0.3f, 1}};
    const VkImageSubresourceRange whole = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &whole);
    vulkanbench::ImageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                              VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE);
    vkEndCommandBuffer(commands);
    vulkanbench::SubmitAndPresent(device_, chain_, commands, slot, index, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    Pump();
    ++frame_;
    return true;
  }

  vulkanbench::BareDevice device_;
  vulkanbench::BareChain chain_;
  uint64_t frame_ = 0;
};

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

  std::printf("vulkan_bare_clear_present: %.0f frames/s (median of %d rounds of %d frames)\n", bench::Median(bareRates),
              kRounds, kRoundFrames);
  std::printf("vulkan_renderer_clear_present: %.0f frames/s (%.2fx the bare loop, median of the rounds' ratios, "
              "goal 0.7x)\n",
              bench::Median(scaledRates), bench::Median(scaledRatios));
  std::printf("vulkan_renderer_clear_present_at_render_scale_1: %.0f frames/s (%.2fx the bare loop, median of the "
              "rounds' ratios; the loop above ran at render scale %.3f)\n",
              bench::Median(unscaledRates), bench::Median(unscaledRatios), scale);
  std::printf("vulkan_device_memory_after_10_frames: %.1f MiB in %u memory objects\n", held10 / 1048576.0, objects10);
  std::printf("vulkan_device_memory_after_1000_frames: %.1f MiB in %u memory objects\n", held1000 / 1048576.0,
              objects1000);
  std::printf("vulkan_process_working_set_after_10_frames: %.1f MiB\n", private10 / 1048576.0);
  std::printf("vulkan_process_working_set_after_1000_frames: %.1f MiB\n", private1000 / 1048576.0);
  backend.reset();
  delete state;
  return 0;
}
