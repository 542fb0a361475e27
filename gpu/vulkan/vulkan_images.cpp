// Images with their views and memory, the default images, layout
// transitions (synchronization2), dynamic rendering and full-screen passes.
#include <algorithm>
#include <cstring>

#include "gpu/hash64.h"
#include "gpu/vulkan/pass_shaders.h"
#include "gpu/vulkan/vulkan_backend.h"
#include "host/log.h"

namespace gpu {

namespace {

// Creates images and records the barriers, renderings and full-screen draws that use them. Each
// Image carries its current layout, and RecordLayoutBarrier derives both sides of a barrier from
// the old and new layout through ForLayout, so that field has to match what the command buffer has
// recorded. Transition closes an open rendering before its barrier, and BeginRendering moves its
// attachments into place before opening one. A pass fetches its pipeline from PassPipeline, begins
// a rendering, sets the viewport and scissor, then calls DrawPass. Pipelines and shader modules
// are cached by hash, failures included.
struct StageAccess {
  VkPipelineStageFlags2 stage;
  VkAccessFlags2 access;
};

// Names the pipeline stage and memory access that go with a layout. asNew is true for the layout
// being entered and false for the one being left, which matters only for the present layout.
StageAccess ForLayout(uint32_t layout, uint32_t aspect, bool asNew) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
    case VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL:
      return {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
    case VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL:
      // Depth is read and written both before and after the fragment shader, so the barrier has to
      // cover both test stages.
      if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
        return {VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
      }
      return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
              VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
      // Nothing later in the queue's commands reads an image on its way to present; the semaphore
      // that Submit signals orders the present itself. On the way back the source stage is colour
      // output, the stage at which Submit waits for the acquire semaphore, so the layout change
      // can't run before the image is available.
      if (asNew) return {VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE};
      return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE};
    default:
      // An image with no earlier use lands here, with no writes to make visible. The stage again
      // matches the acquire wait in Submit.
      return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_NONE};
  }
}

}  // namespace

// Covers every mip level and array layer, since one layout is tracked for the whole image. It must
// be recorded outside a rendering; Transition sees to that for the draw buffer. For example, a
// colour image going from READ_ONLY to ATTACHMENT makes colour output wait for the fragment
// shader's sampled reads.
void RecordLayoutBarrier(VkCommandBuffer commands, VulkanBackend::Image& image, uint32_t layout) {
  const StageAccess from = ForLayout(image.layout, image.aspect, false);
  const StageAccess to = ForLayout(layout, image.aspect, true);
  VkImageMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = from.stage;
  barrier.srcAccessMask = from.access;
  barrier.dstStageMask = to.stage;
  barrier.dstAccessMask = to.access;
  barrier.oldLayout = static_cast<VkImageLayout>(image.layout);
  barrier.newLayout = static_cast<VkImageLayout>(layout);
  barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image.image;
  barrier.subresourceRange = {image.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(commands, &dependency);
  image.layout = layout;
}

// Overwrites out without releasing what it held, so the caller retires an old image first. A depth
// of 0 or 1 gives a 2D image, 2 or more a 3D one, and 0 levels count as 1. On failure everything
// made so far is destroyed and false is returned.
bool VulkanBackend::CreateImage(const ImageDesc& desc, Image& out) {
  out = Image();
  const bool depthStencil = desc.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  const bool depthOnly = desc.format == VK_FORMAT_D32_SFLOAT;  // a depth texture, compared by its sampler
  VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.flags = desc.cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  info.imageType = desc.depth < 2 ? VK_IMAGE_TYPE_2D : VK_IMAGE_TYPE_3D;
  info.format = static_cast<VkFormat>(desc.format);
  info.extent = {desc.width, desc.height, std::max(desc.depth, 1u)};
  info.mipLevels = std::max(desc.levels, 1u);
  info.arrayLayers = desc.cube ? 6 : 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = desc.usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(device_, &info, nullptr, &out.image) != VK_SUCCESS) {
    out.image = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements = {};
  vkGetImageMemoryRequirements(device_, out.image, &requirements);
  // Memory has to be bound before a view can be created, so ok carries a failure past the view
  // steps to the single cleanup at the end.
  bool ok = AllocateMemory(allocator_, requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, out.allocation) &&
            vkBindImageMemory(device_, out.image, out.allocation.memory, out.allocation.offset) == VK_SUCCESS;
  out.format = desc.format;
  out.aspect = depthStencil ? (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                : depthOnly  ? VK_IMAGE_ASPECT_DEPTH_BIT
                             : VK_IMAGE_ASPECT_COLOR_BIT;
  out.width = desc.width;
  out.height = desc.height;
  VkImageViewCreateInfo view = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = out.image;
  view.viewType = desc.cube        ? VK_IMAGE_VIEW_TYPE_CUBE
                  : desc.depth < 2 ? VK_IMAGE_VIEW_TYPE_2D
                                   : VK_IMAGE_VIEW_TYPE_3D;
  view.format = info.format;
  // A view that shaders sample may select only one of depth and stencil, so this one takes depth
  // alone.
  view.subresourceRange = {VkImageAspectFlags(depthStencil || depthOnly ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                        : VK_IMAGE_ASPECT_COLOR_BIT),
                           0, info.mipLevels, 0, info.arrayLayers};
  if (ok && vkCreateImageView(device_, &view, nullptr, &out.view) != VK_SUCCESS) {
    out.view = VK_NULL_HANDLE;
    ok = false;
  }
  // The attachment view needs both aspects, because BeginRendering binds it as depth and as
  // stencil. Only the combined format gets one, so only such an image can be passed there as
  // depth.
  if (ok && depthStencil) {
    view.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (vkCreateImageView(device_, &view, nullptr, &out.attachmentView) != VK_SUCCESS) {
      out.attachmentView = VK_NULL_HANDLE;
      ok = false;
    }
  }
  if (!ok) DestroyImage(out);
  return ok;
}

// Clears the images to zero through the current slot's upload buffer, which must be open for
// recording. They are left in the layout for sampling before any draw of the same submission. An
// image that can't be created is skipped and the others still go ahead.
void VulkanBackend::CreateDefaultImages() {
  const uint32_t usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  const ImageDesc descs[5] = {
      {VK_FORMAT_B8G8R8A8_UNORM, 1, 1, usage, 1, 1, 0}, {VK_FORMAT_B8G8R8A8_UNORM, 1, 1, usage, 1, 1, 0},
      {VK_FORMAT_B8G8R8A8_UNORM, 1, 1, usage, 2, 1, 0}, {VK_FORMAT_B8G8R8A8_UNORM, 1, 1, usage, 1, 1, 1},
      {VK_FORMAT_B8G8R8A8_UNORM, 256, 1, usage, 1, 1, 0}};
  Image* images[5] = {&defaults_[0], &defaults_[1], &defaults_[2], &defaults_[3], &lut_};
  for (int i = 0; i < 5; ++i) {
    Image& image = *images[i];
    if (!CreateImage(descs[i], image)) continue;
    RecordLayoutBarrier(Slot().upload, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue black = {};
    const VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                         VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(Slot().upload, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &all);
    RecordLayoutBarrier(Slot().upload, image, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  }
}

// May be called with no rendering open. The barrier is marked pending even then, so the next
// BeginRendering that opens a rendering orders its attachment access after earlier work.
void VulkanBackend::EndRendering() {
  if (renderingActive_) vkCmdEndRendering(Slot().draw);
  renderingActive_ = false;
  renderingColour_ = renderingDepth_ = nullptr;
  attachmentBarrierPending_ = true;
}

void VulkanBackend::Transition(Image& image, uint32_t layout) {
  // An image already in the layout costs nothing and leaves the open rendering running.
  if (!image.image || image.layout == layout) return;
  // Image layout changes are not allowed inside a dynamic rendering.
  EndRendering();
  RecordLayoutBarrier(Slot().draw, image, layout);
}

void VulkanBackend::BeginRendering(Image* colour, Image* depth, const VkClearColorValue* clearColour) {
  // Draws to the same attachments share one rendering. A clear forces a new one, because it
  // happens through the load operation as the rendering begins.
  if (renderingActive_ && renderingColour_ == colour && renderingDepth_ == depth && !clearColour) return;
  // Transition can't be relied on to close the old rendering, since it returns early when the new
  // attachments are already in the right layout.
  if (renderingActive_) EndRendering();
  if (colour) Transition(*colour, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL);
  if (depth) Transition(*depth, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL);
  VkCommandBuffer commands = Slot().draw;
  // Attachments that stay in the attachment layout get no barrier from Transition, so without this
  // one, successive renderings to the same image would be unordered.
  if (attachmentBarrierPending_) {
    VkMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = barrier.dstStageMask = 0x700;
    barrier.srcAccessMask = 0x500;
    barrier.dstAccessMask = 0x780;
    VkDependencyInfo dependency = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(commands, &dependency);
    attachmentBarrierPending_ = false;
  }
  VkRenderingAttachmentInfo colourInfo = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingAttachmentInfo depthInfo = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingInfo info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  // At least one attachment must be given, as the render area is taken from it.
  const Image* sized = colour ? colour : depth;
  info.renderArea = {{0, 0}, {sized->width, sized->height}};
  info.layerCount = 1;
  if (colour) {
    colourInfo.imageView = colour->view;
    colourInfo.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    // Without a clear the earlier contents are loaded, so a rendering that was interrupted by a
    // transition carries on where it stopped.
    colourInfo.loadOp = clearColour ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    if (clearColour) colourInfo.clearValue.color = *clearColour;
    colourInfo.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &colourInfo;
  }
  if (depth) {
    depthInfo.imageView = depth->attachmentView;
    depthInfo.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    depthInfo.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    depthInfo.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    info.pDepthAttachment = &depthInfo;
    info.pStencilAttachment = &depthInfo;
  }
  vkCmdBeginRendering(commands, &info);
  renderingActive_ = true;
  renderingColour_ = colour;
  renderingDepth_ = depth;
}

// The negative height turns Vulkan's downward y axis over. At height 1080 the viewport starts at y
// 1080 and runs up by 1080, so clip-space y of +1 lands on row 0, the top.
void VulkanBackend::SetPassViewport(uint32_t width, uint32_t height) {
  const VkViewport viewport = {0, static_cast<float>(height), static_cast<float>(width), -static_cast<float>(height),
                               0, 1};
  const VkRect2D scissor = {{0, 0}, {width, height}};
  vkCmdSetViewport(Slot().draw, 0, 1, &viewport);
  vkCmdSetScissor(Slot().draw, 0, 1, &scissor);
}

VkShaderModule VulkanBackend::ShaderModule(const uint32_t* code, size_t bytes) {
  if (!code) return VK_NULL_HANDLE;
  // The length seeds the hash of the code, so equal code shares one module.
  const uint64_t key = Hash64(code, bytes, Hash64(&bytes, sizeof bytes, HashSeed));
  auto found = shaderModules_.find(key);
  if (found != shaderModules_.end()) return found->second;
  VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = bytes;
  info.pCode = code;
  VkShaderModule module = VK_NULL_HANDLE;
  if (vkCreateShaderModule(device_, &info, nullptr, &module) != VK_SUCCESS) module = VK_NULL_HANDLE;
  // A null module is stored too, so code that failed once is not tried again.
  shaderModules_[key] = module;
  return module;
}

VkPipeline VulkanBackend::CreateGraphicsPipeline(VkShaderModule vs, VkShaderModule ps, uint32_t colourFormat,
                                                 bool blend, uint32_t writeMask) {
  // A full-screen pass: no vertex input, a triangle list, viewport and
  // scissor dynamic; a depth-only pass always writes its depth.
  PipelineDescription d;
  d.vertex = vs;
  d.pixel = ps;
  vulkan::PipelineShape& s = d.shape;
  s.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  s.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  s.dynamicStateCount = 2;
  // Format 0 asks for a depth-only pass, for which blend and writeMask are ignored.
  if (colourFormat == 0) {
    s.depthTest = s.depthWrite = 1;
    s.depthCompare = VK_COMPARE_OP_ALWAYS;
    s.depthFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
  } else {
    s.hasColour = 1;
    s.colourFormat = colourFormat;
    s.blendEnable = blend;
    // The source colour is expected to be multiplied by its alpha already. A source of 0.25 with
    // alpha 0.5 over 0.8 gives 0.25 + 0.8 * 0.5 = 0.65. The target's own alpha is kept.
    s.sourceColour = VK_BLEND_FACTOR_ONE;
    s.destinationColour = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    s.sourceAlpha = VK_BLEND_FACTOR_ZERO;
    s.destinationAlpha = VK_BLEND_FACTOR_ONE;
    s.writeMask = writeMask;
  }
  return CreateGraphicsPipeline(d);
}

VkPipeline VulkanBackend::PassPipeline(const PassDescription& d) {
  // The key takes the address of the HLSL text and not its contents, so each pass must keep its
  // source at one fixed address.
  const uint64_t address = reinterpret_cast<uintptr_t>(d.hlsl);
  uint64_t key = Hash64(&address, 8, HashSeed);
  key = Hash64(d.vsEntry, std::strlen(d.vsEntry), key);
  key = Hash64(d.psEntry, std::strlen(d.psEntry), key);
  const uint32_t tail[3] = {d.colorFormat, d.blend ? 1u : 0u, d.writeMask};
  key = Hash64(tail, sizeof tail, key);
  auto found = passPipelines_.find(key);
  if (found != passPipelines_.end()) return found->second;
  // The entry is inserted as null before anything is compiled, so a failed pass is remembered and
  // later calls return null without another attempt.
  VkPipeline& pipeline = passPipelines_[key];
  const vulkan::Spirv vsCode = vulkan::PassSpirv(d.hlsl, d.vsEntry);
  const vulkan::Spirv psCode = vulkan::PassSpirv(d.hlsl, d.psEntry);
  if (!vsCode.code || !psCode.code) {
    Log(LogError, "vulkan: ps_6_0 compile failed: no compiled pass for %s", d.psEntry);
  }
  // ShaderModule returns null for missing code, so a failed lookup above ends with no pipeline
  // being created.
  VkShaderModule vs = ShaderModule(vsCode.code, vsCode.bytes);
  VkShaderModule ps = ShaderModule(psCode.code, psCode.bytes);
  if (vs && ps) pipeline = CreateGraphicsPipeline(vs, ps, d.colorFormat, d.blend, d.writeMask);
  if (!pipeline) Log(LogError, "vulkan: the %s pass's pipeline failed", d.psEntry);
  return pipeline;
}

// Draws one full-screen triangle into the open rendering. The caller has checked that the pipeline
// is not null and has set the viewport and scissor. False means that nothing was drawn.
bool VulkanBackend::DrawPass(VkPipeline pipeline, const void* constants, uint64_t length,
                             const VkImageView views[4]) {
  if (RefusePasses) return false;
  const UploadSpace space = AllocUpload(256, uniformAlignment_);
  if (!space.host) return false;
  // Constants beyond 256 bytes are cut off. Shorter ones leave the rest of the block unwritten:
  // DrawLutPass fills 32 bytes, so its shaders can count on no more than those.
  std::memcpy(space.host, constants, std::min<uint64_t>(length, 256));
  VkCommandBuffer commands = Slot().draw;
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // One block serves as both constant buffers; s0 samples linearly.
  DrawBindings bindings;
  bindings.vc = bindings.dc = {space.buffer, space.offset, 256};
  // views may be null for a pass that samples no texture.
  for (int i = 0; views && i < 4; ++i) bindings.views[i] = views[i];
  bindings.samplers[0] = linearSampler_;
  PushDrawBindings(bindings);
  vkCmdDraw(commands, 3, 1, 0, 0);
  return true;
}

}  // namespace gpu
