// Present: the swap chain following the window, vsync and the display's HDR
// state, the front buffer's CPU-written pixels, the gamma table, acquire,
// the final image, submit, present, slot rotation and the render scale.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <dxgi1_6.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gpu/display_output.h"
#include "gpu/guest_memory.h"
#include "gpu/perf_counters.h"
#include "gpu/vulkan/created.h"
#include "gpu/vulkan/display_values.h"
#include "gpu/window_target.h"
#include "gpu/presentation_rules.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "host/settings.h"
#include "gpu/graphics_settings.h"

namespace gpu {

namespace vulkan {
// Holds 1000 until UpdateDisplayHdr finds a display that reports a peak above zero.
std::atomic<float> DisplayPeakNits{1000.0f};
uint32_t PeakNitsOverride = 0;
float AspectOverride = 0.0f;
// 0: the display is in HDR but the chain is not HDR10. 1: the display is not in HDR. 2: HDR10
// chain with HdrEnabled off. 3: HDR10 chain with HdrEnabled on. Present stores it once per frame.
std::atomic<uint32_t> HdrOutputState{1};
}  // namespace vulkan

namespace {

CountedLog remadeSurfaceLog;

// Nanoseconds on the steady clock: only differences mean anything, and a change of the system time
// doesn't disturb them.
uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Runs at every present, so it returns early while the window stays on the same monitor and the
// factory is current. Otherwise it reads the display state again, and Present remakes the chain if
// displayHdr_ has changed.
void VulkanBackend::UpdateDisplayHdr() {
  HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
  if (factory_ && monitor == monitor_ && factory_->IsCurrent()) return;
  monitor_ = monitor;
  // A DXGI factory keeps the outputs it saw when made, so a stale one must be replaced to see a
  // changed HDR switch. A move to another monitor alone keeps the factory.
  if (!factory_ || !factory_->IsCurrent()) {
    if (factory_) factory_->Release();
    factory_ = nullptr;
    // With no factory the early return can't be taken, so the next present tries again; until then
    // the display counts as not HDR.
    if (CreateDXGIFactory2(0, __uuidof(IDXGIFactory4), reinterpret_cast<void**>(&factory_)) != S_OK) factory_ = nullptr;
  }
  DXGI_OUTPUT_DESC1 description = {};
  const bool found = factory_ && FindDisplayOutput(factory_, monitor, description);
  displayHdr_ = found && description.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  sdrWhite_ = SdrWhiteNits(monitor);
  Log(LogInfo, "Display HDR: %s, SDR white %.0f nits", displayHdr_ ? "on" : "off", sdrWhite_);
  // A missing or zero peak keeps the last known value.
  if (found && description.MaxLuminance > 0) vulkan::DisplayPeakNits.store(description.MaxLuminance);
}

// Common exit for failed creations: it drops the old chain, marks it stale so that the next
// present tries again, and returns false for the caller to pass on. Only the first failure of a
// row is logged, since this can happen at every frame.
bool VulkanBackend::ChainFailed(const char* why, VkResult result) {
  ReleaseSwapchain();
  chainStale_ = true;
  NoteChainResult(result);
  if (chainFailures_++ == 0) Log(LogError, "vulkan: no swap chain (%s); tried again at every present", why);
  return false;
}

// Takes the result of creation, acquire and present alike. It only sets flags, which later steps
// of Present act on; success and other codes change nothing.
void VulkanBackend::NoteChainResult(VkResult result) {
  if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) chainStale_ = true;
  // A lost surface never serves again: the next present makes a new one.
  if (result == VK_ERROR_SURFACE_LOST_KHR) chainStale_ = surfaceLost_ = true;
  if (result == VK_ERROR_DEVICE_LOST) lost_.exchange(true);
}

bool VulkanBackend::MakeSurfaceAgain() {
  // A swap chain must be destroyed before the surface it was made for.
  ReleaseSwapchain();
  if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
  surface_ = VK_NULL_HANDLE;
  VkWin32SurfaceCreateInfoKHR info = {VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
  info.hinstance = GetModuleHandleW(nullptr);
  info.hwnd = window_;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkBool32 present = VK_FALSE;
  if (vkCreateWin32SurfaceKHR(instance_, &info, nullptr, &surface) != VK_SUCCESS) return false;
  // The queue family must be able to present to this very surface. Until it is stored in surface_
  // no member owns it, so it is destroyed here on refusal; surface_ then stays null and the next
  // attempt starts over.
  if (vkGetPhysicalDeviceSurfaceSupportKHR(physical_, family_, surface, &present) != VK_SUCCESS || !present) {
    vkDestroySurfaceKHR(instance_, surface, nullptr);
    return false;
  }
  surface_ = surface;
  surfaceLost_ = false;
  GPU_COUNTED_LOG(remadeSurfaceLog, LogInfo, "vulkan: the window's surface was lost; %s", "made again");
  return true;
}

// Returns true only with a new chain in place. On failure the old chain is gone, except when the
// window has no area, where it is kept.
bool VulkanBackend::CreateSwapchain(uint32_t width, uint32_t height, bool vsync, bool displayHdr) {
  // The old chain's views and semaphores may still be in use by submitted frames, and
  // ReleaseSwapchain destroys them without waiting.
  vkDeviceWaitIdle(device_);
  // Every failure before the chain is made counts as a failed creation.
  char why[96];
  if (!WindowTakesSwapChain(window_, "vulkan")) return ChainFailed("the window is gone or the end has begun");
  if ((!surface_ || surfaceLost_) && !MakeSurfaceAgain()) return ChainFailed("no surface for the window");
  VkSurfaceCapabilitiesKHR caps = {};
  // A SurfaceQueryResult other than success replaces the query and takes the same failure path.
  const VkResult queried = SurfaceQueryResult != VK_SUCCESS
                               ? SurfaceQueryResult
                               : vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps);
  if (queried != VK_SUCCESS) {
    std::snprintf(why, sizeof why, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR %d", static_cast<int>(queried));
    return ChainFailed(why, queried);
  }
  const vulkan::Extent extent =
      vulkan::SwapchainExtent({caps.currentExtent.width, caps.currentExtent.height},
                              {caps.minImageExtent.width, caps.minImageExtent.height},
                              {caps.maxImageExtent.width, caps.maxImageExtent.height}, {width, height});
  // Vulkan allows no chain of zero extent. This is a normal state, such as a minimised window, so
  // it isn't counted or logged as a failure; noArea_ makes Present skip the acquire.
  if (extent.width == 0 || extent.height == 0) {
    noArea_ = true;
    return false;
  }
  uint32_t count = 0;
  const VkResult listed = vkGetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  if (count) vkGetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &count, formats.data());
  // The second call may return fewer entries than the first announced; the surplus ones would be
  // empty formats.
  formats.resize(count);
  if (HideBgra)
    formats.erase(std::remove_if(formats.begin(), formats.end(),
                                 [](const VkSurfaceFormatKHR& f) { return f.format == VK_FORMAT_B8G8R8A8_UNORM; }),
                  formats.end());
  auto offered = [&](VkFormat f, VkColorSpaceKHR c) {
    for (const auto& s : formats) {
      if (s.format == f && s.colorSpace == c) return true;
    }
    return false;
  };
  VkSurfaceFormatKHR chosen = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  bool hdr10 = false;
  // HDR10 needs all three: the display in HDR, the colour space extension, and the surface
  // offering this exact pair of format and colour space. Otherwise the chain stays BGRA in sRGB.
  if (displayHdr && colourSpaceExtension_ &&
      offered(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT)) {
    chosen = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};
    hdr10 = true;
  } else if (!offered(chosen.format, chosen.colorSpace)) {
    // The result of listing goes along so that a lost surface is noted and made again at the next
    // present.
    return ChainFailed("the window can't show BGRA", listed);
  } else {
    // Only the flag changes here; the chain itself stays BGRA with the sRGB colour space.
    hdr10 = TreatChainAsHdr10;
  }
  // FIFO is the one mode Vulkan guarantees, so vsync needs no query and the search below can fall
  // back to it.
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  if (!vsync) {
    uint32_t modeCount = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical_, surface_, &modeCount, nullptr);
    std::vector<VkPresentModeKHR> modes(modeCount);
    if (modeCount) vkGetPhysicalDeviceSurfacePresentModesKHR(physical_, surface_, &modeCount, modes.data());
    modes.resize(modeCount);
    auto has = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
    // Immediate comes first as it never waits for the vertical blank, though it may tear; mailbox
    // is the next choice.
    mode = has(VK_PRESENT_MODE_IMMEDIATE_KHR) ? VK_PRESENT_MODE_IMMEDIATE_KHR
           : has(VK_PRESENT_MODE_MAILBOX_KHR) ? VK_PRESENT_MODE_MAILBOX_KHR
                                              : VK_PRESENT_MODE_FIFO_KHR;
  }
  VkSwapchainCreateInfoKHR info = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface_;
  info.minImageCount = vulkan::SwapchainImageCount(caps.minImageCount, caps.maxImageCount);
  info.imageFormat = chosen.format;
  info.imageColorSpace = chosen.colorSpace;
  info.imageExtent = {extent.width, extent.height};
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // CopyPresented reads the image back and needs this usage. It is asked for only where the
  // surface supports it, since an unsupported usage makes the creation invalid.
  if (ReadablePresents && (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) {
    info.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  }
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)) {
    // Keeps the lowest supported bit, as exactly one must be given: for 12 (binary 1100), the
    // complement plus one ends in 0100, and the AND gives 4.
    info.compositeAlpha = static_cast<VkCompositeAlphaFlagBitsKHR>(caps.supportedCompositeAlpha &
                                                                    (~caps.supportedCompositeAlpha + 1));
  }
  info.presentMode = mode;
  info.clipped = VK_TRUE;
  // The old chain must still exist during the call, so it is released only afterwards.
  info.oldSwapchain = swapchain_;
  VkSwapchainKHR chain = VK_NULL_HANDLE;
  const VkResult created =
      SwapchainResult != VK_SUCCESS ? SwapchainResult : vkCreateSwapchainKHR(device_, &info, nullptr, &chain);
  // The old chain is retired by the attempt whatever its outcome; nothing
  // is acquired or presented until a chain is made.
  ReleaseSwapchain();
  if (created != VK_SUCCESS) {
    std::snprintf(why, sizeof why, "vkCreateSwapchainKHR %d", static_cast<int>(created));
    return ChainFailed(why, created);
  }
  // Setting the count back to 0 also lets the next failure be logged again.
  if (chainFailures_ != 0) {
    Log(LogInfo, "vulkan: swap chain made after %u failed attempts", chainFailures_);
    chainFailures_ = 0;
  }
  swapchain_ = chain;
  noArea_ = false;

  uint32_t imageCount = 0;
  vkGetSwapchainImagesKHR(device_, swapchain_, &imageCount, nullptr);
  std::vector<VkImage> images(imageCount);
  if (imageCount) vkGetSwapchainImagesKHR(device_, swapchain_, &imageCount, images.data());
  for (uint32_t i = 0; i < imageCount; ++i) {
    Image record;
    // The image belongs to the swap chain; the record owns only the view, and that is all
    // ReleaseSwapchain destroys besides the semaphores and the chain.
    record.image = images[i];
    record.format = chosen.format;
    record.width = extent.width;
    record.height = extent.height;
    VkImageViewCreateInfo view = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = images[i];
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = chosen.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // A failed view or semaphore is stored as null instead of being left out, so that chainImages_
    // and renderFinished_ both stay indexed by the acquired image index.
    if (!vulkan::Created(vkCreateImageView(device_, &view, nullptr, &record.view), "vkCreateImageView")) {
      record.view = VK_NULL_HANDLE;
    }
    chainImages_.push_back(record);
    // One semaphore per image, not per frame slot: a present may still be waiting on it until that
    // same image is acquired again.
    VkSemaphoreCreateInfo semaphoreInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (!vulkan::Created(vkCreateSemaphore(device_, &semaphoreInfo, nullptr, &semaphore), "vkCreateSemaphore")) {
      semaphore = VK_NULL_HANDLE;
    }
    renderFinished_.push_back(semaphore);
  }
  chainWidth_ = extent.width;
  chainHeight_ = extent.height;
  chainVsync_ = vsync;
  // This is what was asked for, not what was got. Storing hdr10 instead would make Present rebuild
  // the chain at every frame on an HDR display that offers no HDR10 format.
  chainDisplayHdr_ = displayHdr;
  hdr10Chain_ = hdr10;
  chainStale_ = false;
  Log(LogInfo, "vulkan: swap chain %ux%u, %u images, present mode %d", chainWidth_, chainHeight_, imageCount,
      static_cast<int>(mode));
  return true;
}

// The GPU must be done with the chain; in CreateSwapchain the idle wait sees to that. Handles are
// cleared, so a second call, as when ChainFailed follows, does nothing.
void VulkanBackend::ReleaseSwapchain() {
  for (Image& image : chainImages_) {
    if (image.view) vkDestroyImageView(device_, image.view, nullptr);
  }
  for (VkSemaphore s : renderFinished_) {
    if (s) vkDestroySemaphore(device_, s, nullptr);
  }
  chainImages_.clear();
  renderFinished_.clear();
  if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
}

// A null ramp keeps the current table. Otherwise the bytes are copied and the upload is left to
// the next present.
void VulkanBackend::SetGammaRamp(const uint8_t* ramp) {
  if (!ramp) return;
  std::memcpy(ramp_, ramp, sizeof ramp_);
  lutDirty_ = true;
}

void VulkanBackend::RefreshGammaTable() {
  // A ramp set before the table image exists stays marked until there is one.
  if (!lutDirty_ || !lut_.image) return;
  lutDirty_ = false;
  // 256 texels of 4 bytes.
  const UploadSpace space = AllocUpload(1024, 16);
  if (!space.host) return;
  bool inUse = false;
  for (int i = 0; i < 256; ++i) {
    // The ramp holds three planes of 256 bytes and the texel takes them in reverse order: entry 5
    // becomes ramp_[517], ramp_[261], ramp_[5], 255.
    const uint8_t texel[4] = {ramp_[512 + i], ramp_[256 + i], ramp_[i], 255};
    std::memcpy(space.host + i * 4, texel, 4);
    // The table counts as in use once one entry differs from its index: ramp_[10] = 12 is enough,
    // while a straight ramp in all three planes leaves it off.
    inUse = inUse || ramp_[i] != i || ramp_[256 + i] != i || ramp_[512 + i] != i;
  }
  lutInUse_ = inUse;
  VkCommandBuffer upload = Slot().upload;
  RecordLayoutBarrier(upload, lut_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region = {};
  region.bufferOffset = space.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {256, 1, 1};
  vkCmdCopyBufferToImage(upload, space.buffer, lut_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  // The passes sample the table, so it must leave the transfer layout again.
  RecordLayoutBarrier(upload, lut_, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
}

void VulkanBackend::Present(const SurfaceRef& surface) {
  if (!initialised_) return;
  ScopedPerfTimer timer(&Perf().present, PerfEnabled());
  CaptureAtPresent(surface);
  UpdateDisplayHdr();
  RECT client = {};
  GetClientRect(window_, &client);
  const LONG width = client.right - client.left, height = client.bottom - client.top;
  const bool vsync = GetSettings().vsync;
  // Worked out afresh each frame, so a restored window presents again; CreateSwapchain may still
  // set it when the surface reports no extent.
  noArea_ = width < 1 || height < 1;
  if (!noArea_ && !lost_.load() &&
      (!swapchain_ || chainStale_ || uint32_t(width) != chainWidth_ || uint32_t(height) != chainHeight_ ||
       vsync != chainVsync_ || displayHdr_ != chainDisplayHdr_)) {
    CreateSwapchain(uint32_t(width), uint32_t(height), vsync, displayHdr_);
  }
  // Stored after the chain check, so it describes the chain this frame will use.
  vulkan::HdrOutputState.store(displayHdr_ ? (hdr10Chain_ ? 2u + (gpu::HdrEnabled ? 1u : 0u) : 0u) : 1u);

  Target* front = EnsureTarget(surface, false);
  if (front && GuestPixelsChanged(*front)) UploadCpuPixels(*front, surface);
  RefreshGammaTable();

  bool acquired = false;
  uint32_t index = 0;
  FrameSlot& slot = Slot();
  if (!noArea_ && swapchain_ && !lost_.load()) {
    ScopedPerfTimer swap(&Perf().swap, true);
    // An injected result is used for one acquire only: the exchange puts success back.
    const VkResult injected = std::exchange(injectedAcquire_, VK_SUCCESS);
    const VkResult result =
        injected != VK_SUCCESS
            ? injected
            : vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, slot.acquire, VK_NULL_HANDLE, &index);
    NoteChainResult(result);
    // A suboptimal chain still hands out a usable image and signals the semaphore, so the frame is
    // shown and the chain remade at the next present.
    acquired = (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) && index < chainImages_.size();
  }
  PresentPair pair;
  if (acquired) {
    if (front) Transition(front->image, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
    Image& image = chainImages_[index];
    // Starting from the undefined layout lets the driver drop the image's old contents.
    image.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    DrawFinalImage(image, front);
    if (ReadablePresents) CopyPresented(image);
    pair = {slot.acquire, renderFinished_[index]};
  }
  // Submitted even without an acquired image, so that uploads and copies recorded this frame still
  // reach the GPU.
  Submit(false, acquired ? &pair : nullptr);
  // A ring of the last four presents' timeline values: present 5 writes entry 1.
  presentValues_[presentCount_ & 3].exchange(timelineCounter_);
  // The loss flag is read again, since the device may have been lost after the acquire.
  if (acquired && !lost_.load()) {
    VkPresentInfoKHR info = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &renderFinished_[index];
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain_;
    info.pImageIndices = &index;
    ScopedPerfTimer swap(&Perf().swap, true);
    const VkResult result = vkQueuePresentKHR(queue_, &info);
    NoteChainResult(result);
  }
  // Reports carry the number of frames presented before this one.
  RetireVisibilityTests();
  ++presentCount_;
  // An atomic copy of the count, which TakeFinishedCopy reads to judge the age of late copies.
  presentCountCopy_.store(presentCount_);
  Rotate();
  EvictTextures();
  if (logPresents_ && acquired && !lost_.load()) LogPresentedPicture();

  ++rateWindowFrames_;
  const uint64_t now = Now();
  // The rate is renewed at most every half second: 30 frames over 0.5 s give 60.
  if (now - rateWindowStart_ >= 500000000ull) {
    framesPerSecond_ = double(rateWindowFrames_) / (double(now - rateWindowStart_) / 1e9);
    rateWindowStart_ = now;
    rateWindowFrames_ = 0;
  }
  // Done last, so a new scale takes effect from the next frame on.
  const float scale = GetRenderScale(guestHeight_);
  if (std::fabs(scale - renderScale_) > 0.0001f) ChangeRenderScale(scale);
}

// Records the copy into the slot's draw commands, so it must come after DrawFinalImage and before
// Submit. Both chain formats take 4 bytes a pixel.
void VulkanBackend::CopyPresented(Image& acquired) {
  const uint64_t bytes = uint64_t(acquired.width) * acquired.height * 4;
  if (!presentCopy_.buffer || presentCopyWidth_ != acquired.width || presentCopyHeight_ != acquired.height) {
    if (presentCopy_.buffer) {
      // Earlier frames may still be writing to the old buffer, so it goes to the slot's release
      // list instead of being destroyed at once.
      Slot().release.buffers.push_back(presentCopy_);
      presentCopy_ = Buffer();
    }
    if (!CreateBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 0xE, presentCopy_)) return;
    presentCopyWidth_ = acquired.width;
    presentCopyHeight_ = acquired.height;
  }
  Transition(acquired, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {acquired.width, acquired.height, 1};
  vkCmdCopyImageToBuffer(Slot().draw, acquired.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, presentCopy_.buffer, 1,
                         &region);
  // The image must be back in this layout before vkQueuePresentKHR.
  Transition(acquired, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

// Returns false while there is no mapped copy. The pixels are raw 32-bit words in the chain's own
// format, so an HDR10 chain gives 10-bit channels, not BGRA bytes.
bool VulkanBackend::PresentedPixels(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height) {
  if (!presentCopy_.allocation.mapped) return false;
  width = presentCopyWidth_;
  height = presentCopyHeight_;
  pixels.resize(size_t(width) * height);
  std::memcpy(pixels.data(), presentCopy_.allocation.mapped, pixels.size() * 4);
  return true;
}

}  // namespace gpu
