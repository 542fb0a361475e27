#pragma once
// The translation of a draw's pipeline key and of a texture stage's sampler
// states into Vulkan's values: formats, compare and stencil operations, blend
// factors, the vertex-input layout, the sampler record that keys the sampler
// cache and the border colour chosen for it. Plain numbers (the values of the
// Vulkan enumerations), so that the tables are tested without a device.
#include <cstdint>

#include "gpu/pipeline_state.h"

namespace gpu {

// A DXGI format code of the shared tables as a VkFormat; 0 (undefined) for
// codes the renderer has no format for.
uint32_t VulkanFormatFromDxgi(uint32_t dxgiFormat);

namespace vulkan {

// The guest's compare function in D3D order (1 never .. 8 always) as the
// VkCompareOp of a reversed depth buffer; stencil comparisons are not
// mirrored and use the D3D value minus 1.
uint32_t MirroredDepthCompare(uint32_t d3dFunction);
uint32_t StencilOperation(uint32_t guestOperation);
struct BlendFactorPair {
  uint32_t colour, alpha;
};
BlendFactorPair BlendFactor(uint32_t guestFactor);
uint32_t BlendOperation(uint32_t guestEquation);

// Everything a draw pipeline is made from, derived from its key alone.
struct PipelineShape {
  struct Attribute {
    uint32_t location, binding, format, offset;
  };
  uint32_t attributeCount = 0;
  Attribute attributes[16] = {};
  uint32_t bindingCount = 0;  // bindings 0 .. count - 1, strides dynamic
  uint32_t topology = 0;      // list topology of the class; the draw sets list, strip or fan
  uint32_t polygonMode = 0, cullMode = 0, frontFace = 0;
  uint32_t depthBiasEnable = 0;
  float depthBiasConstant = 0, depthBiasSlope = 0;
  uint32_t depthTest = 0, depthWrite = 0, depthCompare = 7;
  uint32_t stencilTest = 0, stencilFail = 0, stencilDepthFail = 0, stencilPass = 0, stencilCompare = 7;
  uint32_t stencilReadMask = 0, stencilWriteMask = 0;
  uint32_t hasColour = 0, colourFormat = 0;
  uint32_t blendEnable = 0, sourceColour = 1, destinationColour = 0, sourceAlpha = 1, destinationAlpha = 0;
  uint32_t colourOperation = 0, alphaOperation = 0, writeMask = 0;
  uint32_t depthFormat = 0;        // D32_SFLOAT_S8_UINT (130) with a depth target
  uint32_t dynamicStateCount = 5;  // six with vertex bindings (their strides)
};
// `nonSolidFill`: the device draws wireframe.
PipelineShape ShapePipeline(const StateDesc& key, bool nonSolidFill);

// The 60-byte record that keys the sampler cache.
struct SamplerState {
  uint32_t minLinear, magLinear, mipLinear;
  uint32_t addressU, addressV, addressW;  // VkSamplerAddressMode
  uint32_t maxAnisotropy;                 // 1 .. 16
  uint32_t compareOp;                     // 0, or the D3D compare function 1 .. 8
  float mipLodBias, minLod, maxLod;
  float border[4];
};
static_assert(sizeof(SamplerState) == 60);

// What the draw adds to a stage's 32 texture-stage states.
struct SamplerContext {
  bool clampWrap = false;          // wrap in u and v may become clamping
  uint32_t anisotropySetting = 0;  // the player's anisotropic_filtering
  uint32_t levels = 1;             // mip levels of the image sampled
  uint32_t depthClass = 0;         // 0 for colour textures
  bool depthFilter = false;        // the device filters the depth format linearly
  uint32_t compareFunction = 8;    // D3D order, for depth textures
};
SamplerState BuildSamplerState(const uint32_t stageStates[32], const SamplerContext& context);

// The VkBorderColor of a sampler. `customAvailable`: the device has custom
// border colours and fewer samplers use one than it allows; `custom` tells
// whether the exact colour is used (FLOAT_CUSTOM_EXT).
uint32_t ChooseBorderColour(const float border[4], bool customAvailable, bool& custom);

}  // namespace vulkan
}  // namespace gpu
