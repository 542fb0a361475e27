#pragma once
// The translation of a texture stage's sampler states into the renderer's
// sampler description, in plain numbers laid out as D3D12_SAMPLER_DESC (the
// D3D12_FILTER, D3D12_TEXTURE_ADDRESS_MODE and D3D12_COMPARISON_FUNC values),
// so that four of them are hashed and written into a sampler table as they
// stand, and the rules are tested without Windows.
#include <cstdint>

namespace gpu::d3d12 {

struct SamplerValues {
  uint32_t filter = 0;
  uint32_t addressU = 1, addressV = 1, addressW = 1;
  float mipLodBias = 0;
  uint32_t maxAnisotropy = 0;
  uint32_t comparisonFunc = 0;
  float borderColor[4] = {};
  float minLod = 0, maxLod = 0;
};
static_assert(sizeof(SamplerValues) == 52, "laid out as D3D12_SAMPLER_DESC");

// What the draw adds to a stage's own states.
struct SamplerDraw {
  // The vertices go through the fixed-function transform (not pretransformed,
  // no vertex program).
  bool fixedTransform = false;
  // Some stage wraps and every used 2D coordinate lies within the unit square.
  bool coordinatesWithinUnit = false;
  uint32_t anisotropySetting = 0;  // the anisotropic_filtering setting, 0 off
  uint32_t levels = 1;             // mip levels of the stage's texture
  uint32_t depthClass = 0;         // non-zero: the stage samples a depth format
  uint32_t compareFunction = 8;    // D3D order (1 never .. 8 always), for depth stages
};

// A stage's sampler from its 32 texture-stage states.
SamplerValues TranslateSampler(const uint32_t stageStates[32], const SamplerDraw& draw);

}  // namespace gpu::d3d12
