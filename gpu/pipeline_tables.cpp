/*
 * Maps console and DXGI codes to the numbers of the matching Vulkan enums and builds pipeline and
 * sampler descriptions from them. ShapePipeline runs a StateDesc through the format, compare,
 * stencil and blend tables. BuildSamplerState does the like for a texture stage's states, and
 * ChooseBorderColour reduces a border colour to one Vulkan can take. Codes missing from a table
 * get a default rather than an error.
 */
#include "gpu/pipeline_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/host_limits.h"

namespace gpu {

uint32_t VulkanFormatFromDxgi(uint32_t dxgiFormat) {
  switch (dxgiFormat) {
    case 2: return 109;   // R32G32B32A32_SFLOAT
    case 6: return 106;   // R32G32B32_SFLOAT
    case 13: return 92;   // R16G16B16A16_SNORM
    case 14: return 96;   // R16G16B16A16_SINT
    case 16: return 103;  // R32G32_SFLOAT
    case 24: return 64;   // A2B10G10R10_UNORM_PACK32
    case 28: return 37;   // R8G8B8A8_UNORM
    case 37: return 78;   // R16G16_SNORM
    case 38: return 82;   // R16G16_SINT
    case 41: return 100;  // R32_SFLOAT
    case 42: return 98;   // R32_UINT
    case 49: return 16;   // R8G8_UNORM
    case 58: return 71;   // R16_SNORM
    case 59: return 75;   // R16_SINT
    case 61: return 9;    // R8_UNORM
    case 71: return 133;  // BC1_RGBA_UNORM_BLOCK
    case 74: return 135;  // BC2_UNORM_BLOCK
    case 77: return 137;  // BC3_UNORM_BLOCK
    case 87: return 44;   // B8G8R8A8_UNORM
    case 98: return 145;  // BC7_UNORM_BLOCK
    // 0 is Vulkan's undefined format, so an unmapped format can be told from a real one.
    default: return 0;
  }
}

namespace vulkan {

namespace {

// VkCompareOp.
enum : uint32_t { Never, Less, Equal, LessOrEqual, Greater, NotEqual, GreaterOrEqual, Always };
// VkBlendFactor.
enum : uint32_t {
  Zero, One, SrcColour, OneMinusSrcColour, DstColour, OneMinusDstColour, SrcAlpha, OneMinusSrcAlpha, DstAlpha,
  OneMinusDstAlpha, ConstantColour, OneMinusConstantColour, ConstantAlpha, OneMinusConstantAlpha, SrcAlphaSaturate
};
// VkSamplerAddressMode and VkBorderColor.
enum : uint32_t { Repeat, MirroredRepeat, ClampToEdge, ClampToBorder };
// These are the float border colours; the integer variants have odd values. The custom one belongs
// to an extension and is valid only where that is enabled.
enum : uint32_t { TransparentBlack = 0, OpaqueBlack = 2, OpaqueWhite = 4, CustomBorder = 1000287003 };

// Texture-stage state indices.
enum : uint32_t {
  TssAddressU = 0, TssMagFilter = 3, TssMinFilter = 4, TssMipFilter = 5, TssLodBias = 6, TssMaxMipLevel = 7,
  TssMaxAnisotropy = 8
};

uint32_t AddressMode(uint32_t guest) {
  switch (guest) {
    case 2: return MirroredRepeat;
    case 3: case 5: return ClampToEdge;
    case 4: return ClampToBorder;
    default: return Repeat;
  }
}

}  // namespace

// Swaps less with greater and keeps the rest, because depth runs the other way here and the nearer
// value is the larger. The index is the one-based result of CompareFuncFromNv.
uint32_t MirroredDepthCompare(uint32_t d3dFunction) {
  static const uint32_t table[9] = {Always, Never, Greater, Equal, GreaterOrEqual, Less, NotEqual, LessOrEqual, Always};
  return d3dFunction <= 8 ? table[d3dFunction] : Always;
}

uint32_t StencilOperation(uint32_t guestOperation) {
  switch (guestOperation) {
    case 0: return 1;        // ZERO
    case 0x1E01: return 2;   // REPLACE
    case 0x1E02: return 3;   // INCREMENT_AND_CLAMP
    case 0x1E03: return 4;   // DECREMENT_AND_CLAMP
    case 0x150A: return 5;   // INVERT
    case 0x8507: return 6;   // INCREMENT_AND_WRAP
    case 0x8508: return 7;   // DECREMENT_AND_WRAP
    default: return 0;       // KEEP
  }
}

// The alpha half of each pair uses the alpha counterpart of a colour factor, so 0x300 gives source
// colour for the colours and source alpha for alpha. The default covers code 1 as well as unknown
// codes.
BlendFactorPair BlendFactor(uint32_t guestFactor) {
  switch (guestFactor) {
    case 0: return {Zero, Zero};
    case 0x300: return {SrcColour, SrcAlpha};
    case 0x301: return {OneMinusSrcColour, OneMinusSrcAlpha};
    case 0x302: return {SrcAlpha, SrcAlpha};
    case 0x303: return {OneMinusSrcAlpha, OneMinusSrcAlpha};
    case 0x304: return {DstAlpha, DstAlpha};
    case 0x305: return {OneMinusDstAlpha, OneMinusDstAlpha};
    case 0x306: return {DstColour, DstAlpha};
    case 0x307: return {OneMinusDstColour, OneMinusDstAlpha};
    case 0x308: return {SrcAlphaSaturate, SrcAlphaSaturate};
    case 0x8001: case 0x8003: return {ConstantColour, ConstantColour};
    case 0x8002: case 0x8004: return {OneMinusConstantColour, OneMinusConstantColour};
    default: return {One, One};
  }
}

uint32_t BlendOperation(uint32_t guestEquation) {
  switch (guestEquation) {
    case 0x8007: return 3;  // MIN
    case 0x8008: return 4;  // MAX
    case 0x800A: return 1;  // SUBTRACT
    case 0x800B: return 2;  // REVERSE_SUBTRACT
    default: return 0;      // ADD
  }
}

PipelineShape ShapePipeline(const StateDesc& key, bool nonSolidFill) {
  PipelineShape s;
  for (uint32_t i = 0; i < 16; ++i) {
    if (!(key.usedRegisters & (1u << i))) continue;
    const uint32_t word = key.vertexFormats[i];
    const uint32_t binding = (word >> 8) & 0xFF;
    // Locations are handed out in register order without gaps: registers 0, 3 and 9 become
    // locations 0, 1 and 2, and the vertex shader's inputs must be numbered alike.
    s.attributes[s.attributeCount] = {s.attributeCount, binding, VulkanFormatFromDxgi(word & 0xFF), word >> 16};
    ++s.attributeCount;
    // The highest binding plus one, so gaps count: bindings 0 and 2 give 3.
    s.bindingCount = std::max(s.bindingCount, binding + 1);
  }
  const bool points = key.topologyClass == 0;
  s.topology = points ? 0 : key.topologyClass == 1 ? 1 : 3;
  // Line fill falls back to solid for points and where the device has no non-solid fill.
  s.polygonMode = key.fillMode == 0x1B01 && !points && nonSolidFill ? 1 : 0;
  s.cullMode = key.cullEnable && !points ? 2 : 0;
  s.frontFace = key.frontCounterClockwise && !points ? 0 : 1;
  const float slope = key.slopeScaledDepthBias;
  s.depthBiasEnable = key.constantDepthBias != 0 || slope != 0 || std::isnan(slope);
  s.depthBiasConstant = float(key.constantDepthBias);
  s.depthBiasSlope = slope;
  s.depthTest = key.depthEnable;
  s.depthWrite = key.depthWrite;
  // 0x203, less or equal, becomes 4 and then greater or equal. With depth off the function is 0
  // and ends as always.
  s.depthCompare = MirroredDepthCompare(CompareFuncFromNv(key.depthFunction));
  s.stencilTest = key.stencilEnable;
  s.stencilFail = StencilOperation(key.stencilFail);
  s.stencilDepthFail = StencilOperation(key.stencilDepthFail);
  s.stencilPass = StencilOperation(key.stencilPass);
  // Stencil values are not mirrored; taking 1 off gives Vulkan's number directly, so 0x202 becomes
  // 3 and then 2, equal.
  s.stencilCompare = CompareFuncFromNv(key.stencilFunction) - 1;
  s.stencilReadMask = key.stencilReadMask;
  s.stencilWriteMask = key.stencilWriteMask;
  s.hasColour = key.hasColorTarget;
  if (s.hasColour) {
    s.colourFormat = VulkanFormatFromDxgi(key.colorTargetFormat);
    s.blendEnable = key.blendEnable;
    const BlendFactorPair source = BlendFactor(key.sourceFactor), destination = BlendFactor(key.destinationFactor);
    s.sourceColour = source.colour;
    s.sourceAlpha = source.alpha;
    s.destinationColour = destination.colour;
    s.destinationAlpha = destination.alpha;
    s.colourOperation = s.alphaOperation = BlendOperation(key.blendEquation);
    s.writeMask = key.colorWriteMask;
  }
  s.depthFormat = key.hasDepthTarget ? 130 : 0;
  s.dynamicStateCount = s.bindingCount > 0 ? 6 : 5;
  return s;
}

SamplerState BuildSamplerState(const uint32_t st[32], const SamplerContext& context) {
  SamplerState s;
  // The border and compareOp keep this 0 unless they are used, so samplers that differ only in an
  // unused border colour come out the same.
  std::memset(&s, 0, sizeof s);
  // Filter code 3, the anisotropic one, counts as linear for both minifying and magnifying.
  s.minLinear = st[TssMinFilter] >= 2;
  s.magLinear = st[TssMagFilter] >= 2;
  s.mipLinear = st[TssMipFilter] == 2;
  uint32_t modes[3];
  for (int i = 0; i < 3; ++i) {
    modes[i] = AddressMode(st[TssAddressU + i]);
    // Forced clamping touches only plain repeat on U and V; mirrored repeat and the W axis keep
    // the game's choice.
    if (i < 2 && context.clampWrap && modes[i] == Repeat) modes[i] = ClampToEdge;
  }
  s.addressU = modes[0];
  s.addressV = modes[1];
  s.addressW = modes[2];
  // The game's own anisotropy counts only with filter code 3, and a stored 0 is raised to 1.
  uint32_t a = (st[TssMinFilter] == 3 || st[TssMagFilter] == 3) ? std::max(1u, st[TssMaxAnisotropy]) : 1;
  if (st[TssMinFilter] >= 2 && st[TssMipFilter] != 0 && context.anisotropySetting != 0 && context.levels >= 2 &&
      context.depthClass == 0) {
    // The setting replaces the game's value, even a higher one, but only for a mipmapped colour
    // texture that is already minified linearly.
    a = context.anisotropySetting;
  }
  s.maxAnisotropy = std::min(a, 16u);
  // Must follow both choices of a: from 2 up all three filters turn linear, even where the game
  // asked for point sampling between mip levels.
  if (a >= 2) s.minLinear = s.magLinear = s.mipLinear = 1;
  s.mipLodBias = FloatFromBits(st[TssLodBias]);
  s.minLod = float(ClampMaxMipLevel(st[TssMaxMipLevel], context.levels));
  // With mipmapping off both limits are equal, which pins sampling to that one level; 1000 means
  // no upper limit.
  s.maxLod = st[TssMipFilter] != 0 ? 1000.0f : s.minLod;
  if (s.addressU == ClampToBorder || s.addressV == ClampToBorder || s.addressW == ClampToBorder) {
    const Float4 border = ColorToFloat4(st[29]);
    std::memcpy(s.border, border.data(), sizeof s.border);
  }
  // Has to come last, as it overrides the filters and anisotropy chosen above: depth textures are
  // compared, never blend mip levels, and filter linearly only when the context allows it.
  if (context.depthClass != 0) {
    s.minLinear = s.magLinear = (st[TssMagFilter] >= 2 || st[TssMinFilter] >= 2) && context.depthFilter;
    s.mipLinear = 0;
    s.compareOp = context.compareFunction;
    s.maxAnisotropy = 1;
  }
  return s;
}

uint32_t ChooseBorderColour(const float b[4], bool customAvailable, bool& custom) {
  custom = false;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0) return b[3] == 0 ? TransparentBlack : OpaqueBlack;
  if (b[0] == 1 && b[1] == 1 && b[2] == 1 && b[3] == 1) return OpaqueWhite;
  if (customAvailable) {
    // Tells the caller that it must supply the colour itself when creating the sampler.
    custom = true;
    return CustomBorder;
  }
  // Without custom colours the closest fixed one is taken, by alpha and then by brightness: opaque
  // (1, 0.5, 0.2) sums to 1.7 and turns white, (0.5, 0.5, 0.4) sums to 1.4 and turns black.
  if (b[3] < 0.5f) return TransparentBlack;
  return b[0] + b[1] + b[2] >= 1.5f ? OpaqueWhite : OpaqueBlack;
}

}  // namespace vulkan
}  // namespace gpu
