// Draw pipelines: the key of a draw (shaders, vertex layout, targets and the
// translated blend, depth-stencil and raster states), the cache of pipelines
// by its hash, and the one function that makes graphics pipelines for
// dynamic rendering. Strides, topology within a class, viewport, scissor,
// blend constants and stencil reference are dynamic.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/shaders/point_sprite_gs.h"
#include "host/log.h"
#include "gpu/graphics_settings.h"
#include "gpu/guest_memory.h"

namespace gpu {

// Fills every create-info on the stack from the description and the shape in it, so all the
// pointers handed to Vulkan stay valid until the call returns. Apart from the description it reads
// just the device and the pipeline layout and writes no member, which matters because
// EnsurePipeline also runs it inside posted work. It returns VK_NULL_HANDLE on failure and leaves
// the logging to the caller.
VkPipeline VulkanBackend::CreateGraphicsPipeline(const PipelineDescription& d) {
  const vulkan::PipelineShape& s = d.shape;
  VkPipelineShaderStageCreateInfo stages[3] = {};
  uint32_t stageCount = 0;
  // Null modules are skipped and the rest packed from index 0: without a geometry shader, vertex
  // and fragment take stages[0] and stages[1] and the count is 2.
  const std::pair<VkShaderStageFlagBits, VkShaderModule> modules[3] = {
      {VK_SHADER_STAGE_VERTEX_BIT, d.vertex}, {VK_SHADER_STAGE_GEOMETRY_BIT, d.geometry},
      {VK_SHADER_STAGE_FRAGMENT_BIT, d.pixel}};
  for (const auto& [stage, module] : modules) {
    if (!module) continue;
    VkPipelineShaderStageCreateInfo& info = stages[stageCount++];
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage = stage;
    info.module = module;
    info.pName = "main";
  }
  VkVertexInputAttributeDescription attributes[16] = {};
  // Neither loop checks its bound, so the shape must hold no more than 16 attributes and 16
  // bindings.
  for (uint32_t i = 0; i < s.attributeCount; ++i) {
    attributes[i] = {s.attributes[i].location, s.attributes[i].binding, VkFormat(s.attributes[i].format),
                     s.attributes[i].offset};
  }
  VkVertexInputBindingDescription bindings[16] = {};
  // The stride of 0 is a placeholder, as the real one is set while recording. Binding numbers are
  // the plain index i, so each attribute's binding must be below bindingCount.
  for (uint32_t i = 0; i < s.bindingCount; ++i) bindings[i] = {i, 0, VK_VERTEX_INPUT_RATE_VERTEX};
  VkPipelineVertexInputStateCreateInfo vertexInput = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertexInput.vertexBindingDescriptionCount = s.bindingCount;
  vertexInput.pVertexBindingDescriptions = bindings;
  vertexInput.vertexAttributeDescriptionCount = s.attributeCount;
  vertexInput.pVertexAttributeDescriptions = attributes;
  VkPipelineInputAssemblyStateCreateInfo assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  // With topology dynamic this value fixes just the class (points, lines, triangles or patches);
  // the draw may then choose a strip or a list within it.
  assembly.topology = VkPrimitiveTopology(s.topology);
  VkPipelineViewportStateCreateInfo viewport = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are static and must be 1 even though the rectangles are dynamic; their pointers may
  // therefore stay null.
  viewport.viewportCount = viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VkPolygonMode(s.polygonMode);
  raster.cullMode = s.cullMode;
  raster.frontFace = VkFrontFace(s.frontFace);
  raster.depthBiasEnable = s.depthBiasEnable;
  raster.depthBiasConstantFactor = s.depthBiasConstant;
  raster.depthBiasSlopeFactor = s.depthBiasSlope;
  // Any other width would need the wideLines device feature.
  raster.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDepthStencilStateCreateInfo depth = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth.depthTestEnable = s.depthTest;
  depth.depthWriteEnable = s.depthWrite;
  depth.depthCompareOp = VkCompareOp(s.depthCompare);
  depth.stencilTestEnable = s.stencilTest;
  depth.front.failOp = VkStencilOp(s.stencilFail);
  depth.front.passOp = VkStencilOp(s.stencilPass);
  depth.front.depthFailOp = VkStencilOp(s.stencilDepthFail);
  depth.front.compareOp = VkCompareOp(s.stencilCompare);
  depth.front.compareMask = s.stencilReadMask;
  depth.front.writeMask = s.stencilWriteMask;
  // Front and back faces share one set of stencil operations and masks, so the key carries no
  // separate back-face state.
  depth.back = depth.front;
  VkPipelineColorBlendAttachmentState attachment = {};
  attachment.blendEnable = s.blendEnable;
  attachment.srcColorBlendFactor = VkBlendFactor(s.sourceColour);
  attachment.dstColorBlendFactor = VkBlendFactor(s.destinationColour);
  attachment.colorBlendOp = VkBlendOp(s.colourOperation);
  attachment.srcAlphaBlendFactor = VkBlendFactor(s.sourceAlpha);
  attachment.dstAlphaBlendFactor = VkBlendFactor(s.destinationAlpha);
  attachment.alphaBlendOp = VkBlendOp(s.alphaOperation);
  attachment.colorWriteMask = s.writeMask;
  VkPipelineColorBlendStateCreateInfo colourBlend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // A depth-only draw keeps zero attachments here. This count must agree with colorAttachmentCount
  // in the rendering info below, so both hang on hasColour.
  if (s.hasColour) {
    colourBlend.attachmentCount = 1;
    colourBlend.pAttachments = &attachment;
  }
  // The shape's count takes a prefix of this list, so the order matters: a count of 4 would make
  // topology and stride static again, while 6 keeps all of them dynamic. A new state can't be put
  // in the middle without changing what a shorter count means.
  const VkDynamicState dynamicStates[6] = {VK_DYNAMIC_STATE_VIEWPORT,          VK_DYNAMIC_STATE_SCISSOR,
                                           VK_DYNAMIC_STATE_BLEND_CONSTANTS,   VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                                           VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                                           VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
  VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = s.dynamicStateCount;
  dynamic.pDynamicStates = dynamicStates;
  const VkFormat colourFormat = VkFormat(s.colourFormat);
  VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  if (s.hasColour) {
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &colourFormat;
  }
  // One format serves both aspects. A value of 0 is VK_FORMAT_UNDEFINED, which tells Vulkan there
  // is no depth or stencil attachment.
  rendering.depthAttachmentFormat = rendering.stencilAttachmentFormat = VkFormat(s.depthFormat);
  // The rendering info goes in through pNext and stands in for a render pass, which stays null.
  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  info.stageCount = stageCount;
  info.pStages = stages;
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &colourBlend;
  info.pDynamicState = &dynamic;
  info.layout = pipelineLayout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  NoteWorkOutsideHolds();  // never while guest memory is held
  if (vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

void VulkanBackend::BuildPipelineKey(const DrawState& state, const VertexInput& input, uint64_t vsKey,
                                     uint64_t psKey, StateDesc& out) {
  // The slope bias is scaled to host pixels by the bound target's scale.
  TargetRecord sized;
  // Colour wins when both targets are bound, and depth is used for depth-only draws. With neither
  // bound, the record keeps its default sizes.
  if (const Target* bound = boundColour_ ? boundColour_ : boundDepth_) {
    sized.width = bound->width;
    sized.hostWidth = bound->hostWidth;
  }
  DescribeDraw(state, input, vsKey, psKey, boundColour_ ? boundColour_->format : 0, boundDepth_ != nullptr, sized,
               out);
}

// Returns the cached pipeline, makes it now, or posts it to the worker and returns null for the
// time being. A null result therefore means either "not ready yet" or "can't be made", and the
// caller must cope with both.
VkPipeline VulkanBackend::EnsurePipeline(const StateDesc& key, const Spirv* vertex, const Spirv* pixel,
                                         bool background) {
  // The hash covers the key's raw bytes, so padding and unset fields count as well. The size check
  // stops the build when a field is added, a reminder to keep every byte of the key defined.
  static_assert(sizeof(StateDesc) == 184);
  const uint64_t h = Hash64(&key, sizeof key, HashSeed);
  auto found = drawPipelines_.find(h);
  // A stored null is returned like any other entry, so a pipeline that failed once is not tried
  // again at every draw.
  if (found != drawPipelines_.end()) return found->second;
  // Still with the worker: a draw that may not wait for it makes it here.
  if (background && pendingPipelines_.count(h)) return VK_NULL_HANDLE;
  ++Perf().pipelines;
  PipelineDescription d;
  // SPIR-V is held as 32-bit words and the module takes a size in bytes: 300 words give 1200.
  d.vertex = vertex ? ShaderModule(vertex->data(), vertex->size() * 4) : VK_NULL_HANDLE;
  d.pixel = pixel ? ShaderModule(pixel->data(), pixel->size() * 4) : VK_NULL_HANDLE;
  const bool points = key.topologyClass == 0;
  if (points) {
    // Two geometry shaders serve all point draws, one for each value of spriteChoice. Each is
    // compiled at first need and its module shared by later pipelines; a failed compile leaves the
    // slot null, so the next new point key tries again.
    VkShaderModule& slot = spriteModules_[key.spriteChoice ? 1 : 0];
    if (!slot) {
      uint64_t shaderKey = 0;
      const std::string text = key.spriteChoice ? SpriteSizeHlsl() : PointSpriteGeometryShader();
      if (const Spirv* gs = Compile(text, "main", "gs_6_0", &shaderKey)) slot = ShaderModule(gs->data(), gs->size() * 4);
    }
    d.geometry = slot;
  }
  // Points can't do without their geometry stage, while other draws pass with a null one. The null
  // is cached under this key.
  if (!d.vertex || !d.pixel || (points && !d.geometry)) return drawPipelines_[h] = VK_NULL_HANDLE;
  d.shape = vulkan::ShapePipeline(key, wireframe_);
  // Point pipelines are made on the calling thread even when background is asked for.
  if (background && !points) {
    pendingPipelines_.insert(h);
    // The description is captured by value because the local one is gone before the work runs. The
    // hash was marked pending first, so later background draws with this key don't post it twice.
    PostWork([this, d, h] {
      WorkResult result;
      result.pipeline = 1;
      result.key = h;
      result.made = CreateGraphicsPipeline(d);
      if (!result.made) Log(LogError, "vulkan: pipeline creation failed");
      return result;
    }, true);
    return VK_NULL_HANDLE;
  }
  VkPipeline pipeline = CreateGraphicsPipeline(d);
  if (!pipeline) Log(LogError, "vulkan: pipeline creation failed");
  return drawPipelines_[h] = pipeline;
}

}  // namespace gpu
