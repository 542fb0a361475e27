// The picture the player sees: the front buffer through the gamma table at
// the output aspect with black bars, the overlay on top, and on an HDR10
// chain both composed by the HDR output pass.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <imgui_impl_win32.h>

#include <mutex>

#include "gpu/vulkan/display_values.h"
#include "gpu/vulkan/pass_shaders.h"
#include "gpu/presentation_rules.h"
#include "host/display_modes.h"
#include "host/window_state.h"
#include "gpu/graphics_settings.h"
#include "title/title_descriptor.h"

namespace gpu {

namespace {

// The overlay's frame (under the UI lock); null when it draws nothing.
ImDrawData* BuildOverlay(double framesPerSecond) {
  ImGui_ImplVulkan_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  if (CurrentTitle.on_overlay_frame) CurrentTitle.on_overlay_frame(framesPerSecond);
  ImGui::Render();
  ImDrawData* data = ImGui::GetDrawData();
  return data && data->TotalVtxCount > 0 ? data : nullptr;
}

void ClearWhole(VkCommandBuffer commands, VulkanBackend::Image& image, const VkClearColorValue& colour = {}) {
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
}

}  // namespace

void VulkanBackend::DrawFinalImage(Image& acquired, Target* front) {
  VkCommandBuffer commands = Slot().draw;
  if (!hdr10Chain_) {
    std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
    ImDrawData* overlay = overlayReady_ ? BuildOverlay(framesPerSecond_) : nullptr;
    const vulkan::PictureViewport picture =
        vulkan::LutPassViewport(chainWidth_, chainHeight_, vulkan::AspectOverride, IsWidescreen());
    const bool bars = !front || !vulkan::PictureCoversWindow(picture, chainWidth_, chainHeight_);
    const vulkan::PixelRect r = vulkan::PicturePixels(picture);
    const VkClearColorValue black = {{0, 0, 0, 1}};
    // The picture at its own size, the gamma table the identity, no overlay:
    // a plain copy, which lavapipe does on its queue thread without waking
    // llvmpipe's rasterizer threads for a scene.
    if (front && !lutInUse_ && !overlay && uint32_t(r.x1 - r.x0) == front->image.width &&
        uint32_t(r.y1 - r.y0) == front->image.height && r.x0 >= 0 && r.y0 >= 0) {
      Transition(acquired, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      if (bars) ClearWhole(commands, acquired, black);
      Transition(front->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      VkImageCopy region = {};
      region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.dstOffset = {r.x0, r.y0, 0};
      region.extent = {front->image.width, front->image.height, 1};
      vkCmdCopyImage(commands, front->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, acquired.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      Transition(acquired, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
      return;
    }
    // Else one rendering into the chain's image: the bars cleared as it
    // begins (nothing to clear when the picture covers the window), the
    // picture scaled (through the gamma table only when it is not the
    // identity), the overlay when it has anything to draw.
    BeginRendering(&acquired, nullptr, bars ? &black : nullptr);
    if (front) DrawLutPass(*front, !lutInUse_);
    if (overlay) ImGui_ImplVulkan_RenderDrawData(overlay, commands, VK_NULL_HANDLE);
    Transition(acquired, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    return;
  }

  if (!hdrOverlay_.image || hdrOverlay_.width != chainWidth_ || hdrOverlay_.height != chainHeight_) {
    ImageDesc desc;
    desc.format = VK_FORMAT_B8G8R8A8_UNORM;
    desc.width = chainWidth_;
    desc.height = chainHeight_;
    desc.usage = 0x17;
    Retire(hdrFrame_);
    Retire(hdrOverlay_);
    if (!CreateImage(desc, hdrFrame_) || !CreateImage(desc, hdrOverlay_)) {
      Transition(acquired, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      ClearWhole(commands, acquired);
      Transition(acquired, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
      return;
    }
  }
  PassDescription pass;
  pass.hlsl = vulkan::HdrOutputPassHlsl;
  pass.vsEntry = "vs";
  pass.psEntry = "psmain";
  pass.colorFormat = acquired.format;
  const VkPipeline pipeline = PassPipeline(pass);
  if (!pipeline) {
    Transition(acquired, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    return;
  }
  for (Image* image : {&hdrFrame_, &hdrOverlay_}) {
    Transition(*image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    ClearWhole(commands, *image);
  }
  BeginRendering(&hdrFrame_, nullptr);
  SetPassViewport(chainWidth_, chainHeight_);
  if (front) DrawLutPass(*front);
  BeginRendering(&hdrOverlay_, nullptr);
  SetPassViewport(chainWidth_, chainHeight_);
  RenderOverlay();
  Transition(hdrFrame_, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  Transition(hdrOverlay_, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  BeginRendering(&acquired, nullptr);
  SetPassViewport(chainWidth_, chainHeight_);
  const vulkan::HdrConstants p0 =
      vulkan::MakeHdrConstants(gpu::HdrEnabled, gpu::HdrBrightness, sdrWhite_, vulkan::DisplayPeakNits.load(),
                               vulkan::PeakNitsOverride);
  const VkImageView views[4] = {hdrFrame_.view, hdrOverlay_.view, VK_NULL_HANDLE, VK_NULL_HANDLE};
  DrawPass(pipeline, &p0, sizeof p0, views);
  Transition(acquired, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

void VulkanBackend::DrawLutPass(Target& front, bool plainCopy) {
  const vulkan::PictureViewport picture =
      vulkan::LutPassViewport(chainWidth_, chainHeight_, vulkan::AspectOverride, IsWidescreen());
  const VkViewport viewport = {picture.x, picture.y, picture.width, picture.height, 0, 1};
  const VkRect2D scissor = {{0, 0}, {chainWidth_, chainHeight_}};
  PassDescription pass;
  pass.hlsl = vulkan::BlitPassHlsl;
  pass.vsEntry = "vs";
  pass.psEntry = plainCopy ? "pscopy" : "psmain";
  pass.colorFormat = VK_FORMAT_B8G8R8A8_UNORM;
  const VkPipeline pipeline = PassPipeline(pass);
  if (!pipeline || !(picture.width > 0)) return;
  vkCmdSetViewport(Slot().draw, 0, 1, &viewport);
  vkCmdSetScissor(Slot().draw, 0, 1, &scissor);
  const float constants[8] = {0, 0, 1, 1, lutInUse_ ? 1.0f : 0.0f, 0, 1, 1};
  const VkImageView views[4] = {front.image.view, lut_.view, VK_NULL_HANDLE, VK_NULL_HANDLE};
  DrawPass(pipeline, constants, sizeof constants, views);
}

void VulkanBackend::RenderOverlay() {
  if (!overlayReady_) return;
  std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
  if (ImDrawData* overlay = BuildOverlay(framesPerSecond_)) {
    ImGui_ImplVulkan_RenderDrawData(overlay, Slot().draw, VK_NULL_HANDLE);
  }
}

}  // namespace gpu
