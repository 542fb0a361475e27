#pragma once
// What the Direct3D 11 renderer makes of a draw's pipeline description and of
// its texture stages: the blend, depth-stencil and rasterizer descriptions,
// the sampler descriptions and the keys their caches use. Plain numbers (the
// values of the Direct3D 11 enumerations), so that the tables are tested
// without a device.
#include <cstddef>
#include <cstdint>

#include "gpu/pipeline_state.h"
#include "gpu/pipeline_tables.h"

namespace gpu::d3d11 {

// D3D11_BLEND of a guest blend factor, for the colour or the alpha channel.
uint32_t BlendFactor(uint32_t guestFactor, bool alpha);
// D3D11_BLEND_OP of a guest blend equation.
uint32_t BlendOperation(uint32_t guestEquation);
// The D3D comparison (1 never .. 8 always) for a depth buffer kept reversed.
uint32_t MirroredDepthCompare(uint32_t d3dFunction);
// D3D11_STENCIL_OP of a guest stencil operation.
uint32_t StencilOperation(uint32_t guestOperation);

// The 84 bytes of the description that the three state objects depend on;
// their cache is keyed by its hash.
struct StateKey {
  uint32_t blendEnable, sourceFactor, destinationFactor, blendEquation, writeMask;
  uint32_t depthEnable, depthWrite, depthFunction;
  uint32_t stencilEnable, stencilFunction, stencilReadMask, stencilWriteMask;
  uint32_t stencilFail, stencilDepthFail, stencilPass;
  uint32_t fillMode, cullEnable, clockwise, points;
  int32_t depthBias;
  float slopeScaledDepthBias;
};
static_assert(sizeof(StateKey) == 84);
StateKey MakeStateKey(const StateDesc& desc);

// The three state objects' descriptions, field for field as Direct3D 11 takes them.
struct StateObjects {
  struct {
    uint32_t enable, source, destination, operation, sourceAlpha, destinationAlpha, alphaOperation, writeMask;
  } blend;
  struct {
    uint32_t depthEnable, depthWriteAll, depthFunction;
    uint32_t stencilEnable, readMask, writeMask, fail, depthFail, pass, function;
  } depthStencil;
  struct {
    uint32_t fillMode, cullMode, frontCounterClockwise;
    int32_t depthBias;
    float slopeScaledDepthBias;
  } raster;
};
StateObjects DescribeStateObjects(const StateKey& key);

// D3D11_SAMPLER_DESC, byte for byte.
struct SamplerDescription {
  uint32_t filter;
  uint32_t addressU, addressV, addressW;
  float mipLodBias;
  uint32_t maxAnisotropy;
  uint32_t comparisonFunction;
  float borderColour[4];
  float minLod, maxLod;
};
static_assert(sizeof(SamplerDescription) == 52);
// The four stages' samplers: the key of the sampler-set cache is their hash.
struct SamplerSet {
  SamplerDescription stages[4];
};
static_assert(sizeof(SamplerSet) == 208);

// A stage's sampler from the renderers' shared sampler rules (the context's
// depth filter on: Direct3D 11 filters depth comparisons linearly).
SamplerDescription DescribeSampler(const uint32_t stageStates[32], const vulkan::SamplerContext& context);

// Cache limits: a new entry that arrives while a cache holds this many
// empties the cache first.
inline constexpr size_t StateCacheLimit = 4000;
inline constexpr size_t SamplerCacheLimit = 1000;

}  // namespace gpu::d3d11
