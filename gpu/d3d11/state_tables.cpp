/*
 * Turns a draw's pipeline description and its sampler states into the numbers Direct3D 11 takes,
 * without calling a device. MakeStateKey first narrows the description to the fields that matter,
 * then DescribeStateObjects derives the blend, depth-stencil and rasterizer values from that key
 * alone, so equal keys give equal objects. The small translation functions each map one guest code
 * and have a default for codes they do not list. Samplers take their own path through the shared
 * Vulkan rules. Nothing is kept between calls.
 */
#include "gpu/d3d11/state_tables.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace gpu::d3d11 {

namespace {

// D3D11_BLEND.
enum : uint32_t {
  // Counting up from Zero = 1 puts SrcAlphaSat at 11; Direct3D leaves 12 and 13 out, hence the
  // explicit 14.
  Zero = 1, One, SrcColour, InvSrcColour, SrcAlpha, InvSrcAlpha, DestAlpha, InvDestAlpha, DestColour, InvDestColour,
  SrcAlphaSat, BlendFactorValue = 14, InvBlendFactor
};

}  // namespace

// Direct3D 11 refuses colour factors in the alpha half of a blend, so there they become their
// alpha counterparts: 0x306 gives DestColour (9) for colour and DestAlpha (7) for alpha. Unlisted
// codes, 1 among them, give One.
uint32_t BlendFactor(uint32_t guestFactor, bool alpha) {
  switch (guestFactor) {
    case 0: return Zero;
    case 0x300: return alpha ? SrcAlpha : SrcColour;
    case 0x301: return alpha ? InvSrcAlpha : InvSrcColour;
    case 0x302: return SrcAlpha;
    case 0x303: return InvSrcAlpha;
    case 0x304: return DestAlpha;
    case 0x305: return InvDestAlpha;
    case 0x306: return alpha ? DestAlpha : DestColour;
    case 0x307: return alpha ? InvDestAlpha : InvDestColour;
    case 0x308: return SrcAlphaSat;
    case 0x8001: case 0x8003: return BlendFactorValue;
    case 0x8002: case 0x8004: return InvBlendFactor;
    default: return One;
  }
}

uint32_t BlendOperation(uint32_t guestEquation) {
  switch (guestEquation) {
    case 0x8007: return 4;  // MIN
    case 0x8008: return 5;  // MAX
    case 0x800A: return 2;  // SUBTRACT
    case 0x800B: return 3;  // REV_SUBTRACT
    default: return 1;      // ADD
  }
}

// With depth stored as 1 - z, less and greater trade places: LESS (2) becomes GREATER (5) and
// LESS_EQUAL (4) becomes GREATER_EQUAL (7), while equal, not equal, never and always stay. Zero
// and values above 8 let every pixel pass.
uint32_t MirroredDepthCompare(uint32_t d3dFunction) {
  static const uint32_t table[9] = {8, 1, 5, 3, 7, 2, 6, 4, 8};
  return d3dFunction <= 8 ? table[d3dFunction] : 8;
}

uint32_t StencilOperation(uint32_t guestOperation) {
  switch (guestOperation) {
    case 0: return 2;       // ZERO
    case 0x150A: return 6;  // INVERT
    case 0x1E01: return 3;  // REPLACE
    case 0x1E02: return 4;  // INCR_SAT
    case 0x1E03: return 5;  // DECR_SAT
    case 0x8507: return 7;  // INCR
    case 0x8508: return 8;  // DECR
    default: return 1;      // KEEP
  }
}

StateKey MakeStateKey(const StateDesc& d) {
  StateKey k;
  // The cache hashes the key's bytes, so none may be left undefined.
  std::memset(&k, 0, sizeof k);
  k.blendEnable = d.blendEnable;
  k.sourceFactor = d.sourceFactor;
  k.destinationFactor = d.destinationFactor;
  k.blendEquation = d.blendEquation;
  k.writeMask = d.colorWriteMask;
  k.depthEnable = d.depthEnable;
  k.depthWrite = d.depthWrite;
  k.depthFunction = d.depthFunction;
  k.stencilEnable = d.stencilEnable;
  k.stencilFunction = d.stencilFunction;
  k.stencilReadMask = d.stencilReadMask;
  k.stencilWriteMask = d.stencilWriteMask;
  k.stencilFail = d.stencilFail;
  k.stencilDepthFail = d.stencilDepthFail;
  k.stencilPass = d.stencilPass;
  k.fillMode = d.fillMode;
  k.cullEnable = d.cullEnable;
  k.clockwise = d.frontCounterClockwise;
  k.points = d.topologyClass == 0 ? 1 : 0;
  k.depthBias = d.constantDepthBias;
  k.slopeScaledDepthBias = d.slopeScaledDepthBias;
  return k;
}

StateObjects DescribeStateObjects(const StateKey& k) {
  StateObjects o;
  std::memset(&o, 0, sizeof o);
  o.blend.enable = k.blendEnable ? 1 : 0;
  o.blend.source = BlendFactor(k.sourceFactor, false);
  o.blend.destination = BlendFactor(k.destinationFactor, false);
  o.blend.operation = o.blend.alphaOperation = BlendOperation(k.blendEquation);
  o.blend.sourceAlpha = BlendFactor(k.sourceFactor, true);
  o.blend.destinationAlpha = BlendFactor(k.destinationFactor, true);
  o.blend.writeMask = k.writeMask & 0xFF;
  o.depthStencil.depthEnable = k.depthEnable ? 1 : 0;
  o.depthStencil.depthWriteAll = k.depthWrite ? 1 : 0;
  // Only the depth test is mirrored. The stencil function below goes through unchanged, since
  // stencil values are not stored reversed.
  o.depthStencil.depthFunction = MirroredDepthCompare(CompareFuncFromNv(k.depthFunction));
  o.depthStencil.stencilEnable = k.stencilEnable ? 1 : 0;
  o.depthStencil.readMask = k.stencilReadMask & 0xFF;
  o.depthStencil.writeMask = k.stencilWriteMask & 0xFF;
  o.depthStencil.fail = StencilOperation(k.stencilFail);
  o.depthStencil.depthFail = StencilOperation(k.stencilDepthFail);
  o.depthStencil.pass = StencilOperation(k.stencilPass);
  o.depthStencil.function = CompareFuncFromNv(k.stencilFunction);
  // Points are never culled and never drawn as wireframe.
  const bool points = k.points != 0;
  o.raster.fillMode = k.fillMode == 0x1B01 && !points ? 2 : 3;
  o.raster.cullMode = k.cullEnable && !points ? 3 : 1;
  o.raster.frontCounterClockwise = k.clockwise == 1 && !points ? 1 : 0;
  o.raster.depthBias = k.depthBias;
  // A bias register holding no number biases nothing.
  o.raster.slopeScaledDepthBias = std::isfinite(k.slopeScaledDepthBias) ? k.slopeScaledDepthBias : 0.0f;
  return o;
}

SamplerDescription DescribeSampler(const uint32_t stageStates[32], const vulkan::SamplerContext& context) {
  vulkan::SamplerContext withDepthFilter = context;
  withDepthFilter.depthFilter = true;
  const vulkan::SamplerState s = vulkan::BuildSamplerState(stageStates, withDepthFilter);
  SamplerDescription d;
  std::memset(&d, 0, sizeof d);
  // A comparison wins over anisotropy, and any linear filter makes both min and mag linear: 0x94
  // is the comparison bit 0x80 with 0x10 and 0x4.
  if (s.compareOp != 0) {
    d.filter = (s.minLinear || s.magLinear) ? 0x94 : 0x80;  // COMPARISON_MIN_MAG_LINEAR_MIP_POINT, _MIN_MAG_MIP_POINT
    d.comparisonFunction = s.compareOp;
  } else if (s.maxAnisotropy >= 2) {
    d.filter = 0x55;  // ANISOTROPIC
    d.maxAnisotropy = s.maxAnisotropy;
  } else {
    // One bit for each linear filter: linear min and mip with point mag give 0x11.
    d.filter = (s.minLinear ? 0x10 : 0) | (s.magLinear ? 0x4 : 0) | (s.mipLinear ? 0x1 : 0);
  }
  // Vulkan's address modes in order: repeat, mirrored repeat, clamp to edge, clamp to border.
  d.addressU = s.addressU + 1;
  // Vulkan counts address modes from 0 and Direct3D from 1, so clamp to edge goes from 2 to 3.
  d.addressV = s.addressV + 1;
  d.addressW = s.addressW + 1;
  // NaN is caught first because std::clamp would hand it through.
  d.mipLodBias = std::isnan(s.mipLodBias) ? 0.0f : std::clamp(s.mipLodBias, -16.0f, 15.99f);
  std::memcpy(d.borderColour, s.border, sizeof d.borderColour);
  d.minLod = s.minLod;
  // With mipmapping off only the level of the largest mip level is sampled.
  d.maxLod = stageStates[5] != 0 ? FLT_MAX : s.minLod;
  return d;
}

}  // namespace gpu::d3d11
