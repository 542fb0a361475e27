// Sampler states of a texture stage as a sampler description.
#include "gpu/d3d12/sampler_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/host_limits.h"

namespace gpu::d3d12 {

namespace {

enum : uint32_t {
  AddressWrap = 1, AddressMirror = 2, AddressClamp = 3, AddressBorder = 4,
  FilterAnisotropic = 0x55, FilterComparisonLinear = 0x94, FilterComparisonPoint = 0x80,
};

// Unlisted codes wrap.
uint32_t AddressMode(uint32_t guest) {
  switch (guest) {
    case 2: return AddressMirror;
    case 3: return AddressClamp;
    case 4: return AddressBorder;
    case 5: return AddressClamp;  // clamp to the edge
    default: return AddressWrap;
  }
}

}  // namespace

SamplerValues TranslateSampler(const uint32_t st[32], const SamplerDraw& draw) {
  SamplerValues s;
  const uint32_t mag = st[3], min = st[4], mip = st[5];
  // D3D12_FILTER keeps minification at bit 4, magnification at bit 2 and mip at bit 0: min, mag
  // and mip all 2 give 0x15, linear throughout.
  s.filter = (min >= 2 ? 0x10u : 0u) | (mag >= 2 ? 0x4u : 0u) | (mip == 2 ? 1u : 0u);

  uint32_t anisotropy = (min == 3 || mag == 3) ? std::max(st[8], 1u) : 1u;
  // The setting replaces the stage's own level, even a higher one, but only where mipmaps are in
  // use and minification is at least linear.
  if (min >= 2 && draw.anisotropySetting && mip != 0 && draw.levels >= 2 && !draw.depthClass)
    anisotropy = draw.anisotropySetting;
  if (anisotropy >= 2) {
    s.filter = FilterAnisotropic;
    s.maxAnisotropy = std::min(anisotropy, 16u);
  }

  // Wrap that only ever meets coordinates inside the unit square samples
  // like clamp, without the wrapped texels bleeding in at the edges.
  const bool clamps = draw.fixedTransform
                          ? ((st[28] >> 16) & 7) == 0 && (st[21] & 7) == 0 && draw.coordinatesWithinUnit
                          : draw.coordinatesWithinUnit;
  s.addressU = AddressMode(st[0]);
  s.addressV = AddressMode(st[1]);
  s.addressW = AddressMode(st[2]);
  if (clamps) {
    // Only wrap changes; mirror and border stay, and W is left alone.
    if (s.addressU == AddressWrap) s.addressU = AddressClamp;
    if (s.addressV == AddressWrap) s.addressV = AddressClamp;
  }

  const float bias = FloatFromBits(st[6]);
  // NaN is tested first because clamp would let it through.
  s.mipLodBias = std::isnan(bias) ? 0.0f : std::clamp(bias, -16.0f, 15.99f);
  s.minLod = float(ClampMaxMipLevel(st[7], draw.levels));
  // Without mip filtering both limits are equal, which pins sampling to one level.
  s.maxLod = mip != 0 ? 3.4028235e38f : s.minLod;
  const Float4 border = ColorToFloat4(st[29]);
  std::memcpy(s.borderColor, border.data(), sizeof s.borderColor);

  // Comes last, because it must override the anisotropic filter a stage may have chosen above.
  if (draw.depthClass) {
    s.filter = (min >= 2 || mag >= 2) ? FilterComparisonLinear : FilterComparisonPoint;
    s.comparisonFunc = draw.compareFunction;
    s.maxAnisotropy = 0;
  }
  return s;
}

}  // namespace gpu::d3d12
