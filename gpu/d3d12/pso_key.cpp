/*
 * Turns the console's state codes into D3D12 numbers and makes the 64-bit keys under which
 * pipelines are cached. PipelineValuesFor sends each code of a key through a small lookup with a
 * fallback, so an unknown code still yields a usable enumeration value. Draw pipelines are keyed
 * by the raw bytes of their state, full-screen passes by their strings and packed shape. Nothing
 * here keeps state between calls.
 */
#include "gpu/d3d12/pso_key.h"

#include <cstring>

#include "gpu/hash64.h"

namespace gpu {
namespace {

// D3D12_BLEND.
enum : uint32_t {
  BlendZero = 1, BlendOne = 2, BlendSrcColor = 3, BlendInvSrcColor = 4, BlendSrcAlpha = 5, BlendInvSrcAlpha = 6,
  BlendDestAlpha = 7, BlendInvDestAlpha = 8, BlendDestColor = 9, BlendInvDestColor = 10, BlendSrcAlphaSat = 11,
  BlendFactor = 14, BlendInvFactor = 15,
};
// D3D12_BLEND_OP, D3D12_STENCIL_OP, D3D12_FILL_MODE, D3D12_CULL_MODE.
enum : uint32_t { OpAdd = 1, OpSubtract = 2, OpRevSubtract = 3, OpMin = 4, OpMax = 5 };
enum : uint32_t {
  StencilKeep = 1, StencilZero = 2, StencilReplace = 3, StencilIncrSat = 4, StencilDecrSat = 5, StencilInvert = 6,
  StencilIncr = 7, StencilDecr = 8,
};
enum : uint32_t { FillWireframe = 2, FillSolid = 3, CullNone = 1, CullBack = 3 };
enum : uint32_t { TopologyPoint = 1, TopologyLine = 2, TopologyTriangle = 3 };

// Colour and alpha need separate columns because D3D12 does not accept the _COLOR factors in an
// alpha blend; those rows give the matching _ALPHA factor instead.
struct FactorRow {
  uint32_t code, colour, alpha;
};
constexpr FactorRow Factors[] = {
    {0, BlendZero, BlendZero},
    {1, BlendOne, BlendOne},
    {0x300, BlendSrcColor, BlendSrcAlpha},
    {0x301, BlendInvSrcColor, BlendInvSrcAlpha},
    {0x302, BlendSrcAlpha, BlendSrcAlpha},
    {0x303, BlendInvSrcAlpha, BlendInvSrcAlpha},
    {0x304, BlendDestAlpha, BlendDestAlpha},
    {0x305, BlendInvDestAlpha, BlendInvDestAlpha},
    {0x306, BlendDestColor, BlendDestAlpha},
    {0x307, BlendInvDestColor, BlendInvDestAlpha},
    {0x308, BlendSrcAlphaSat, BlendSrcAlphaSat},
    {0x8001, BlendFactor, BlendFactor},
    {0x8002, BlendInvFactor, BlendInvFactor},
    {0x8003, BlendFactor, BlendFactor},
    {0x8004, BlendInvFactor, BlendInvFactor},
};

// Null for a code outside the table; both callers then fall back to BlendOne.
const FactorRow* FindFactor(uint32_t code) {
  for (const FactorRow& row : Factors)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace

// Raw bytes are hashed, so any padding counts too: a key must be zeroed before it is filled, or
// equal states may get different hashes.
uint64_t HashPsoKey(const PsoKey& key) { return Hash64(&key, sizeof key, HashSeed); }

uint64_t PassPipelineKey(const PassDescription& pass) {
  // Each string with its terminator, so that no two splits of one byte
  // sequence into text and entry meet; then the shape, packed without gaps.
  const uint64_t text = Hash64(pass.text, std::strlen(pass.text) + 1, HashSeed);
  // Seeded with the text's hash, so the result depends on both strings and their order.
  const uint64_t entry = Hash64(pass.entry, std::strlen(pass.entry) + 1, text);
  // The format is split into bytes, lowest first, so 87 becomes 87, 0, 0, 0. A field added to
  // PassDescription must be added here as well, or passes differing only in it would share a
  // pipeline.
  const uint8_t shape[7] = {uint8_t(pass.colourFormat),       uint8_t(uint32_t(pass.colourFormat) >> 8),
                            uint8_t(uint32_t(pass.colourFormat) >> 16), uint8_t(uint32_t(pass.colourFormat) >> 24),
                            pass.writeMask,                   uint8_t(pass.blend),
                            pass.depth};
  return Hash64(shape, sizeof shape, entry);
}

uint32_t BlendFactorColour(uint32_t code) {
  const FactorRow* row = FindFactor(code);
  return row ? row->colour : BlendOne;
}

uint32_t BlendFactorAlpha(uint32_t code) {
  const FactorRow* row = FindFactor(code);
  return row ? row->alpha : BlendOne;
}

uint32_t BlendOperation(uint32_t code) {
  switch (code) {
    case 0x8007: return OpMin;
    case 0x8008: return OpMax;
    case 0x800A: return OpSubtract;
    case 0x800B: return OpRevSubtract;
    default: return OpAdd;
  }
}

uint32_t StencilOperation(uint32_t code) {
  switch (code) {
    case 0: return StencilZero;
    case 0x150A: return StencilInvert;
    case 0x1E01: return StencilReplace;
    case 0x1E02: return StencilIncrSat;
    case 0x1E03: return StencilDecrSat;
    case 0x8507: return StencilIncr;
    case 0x8508: return StencilDecr;
    default: return StencilKeep;
  }
}

// Never, equal, not-equal and always do not depend on the direction of depth, so they pass through
// unchanged.
uint32_t MirrorComparison(uint32_t func) {
  switch (func) {
    case 2: return 5;  // less -> greater
    case 5: return 2;
    case 4: return 7;  // less-equal -> greater-equal
    case 7: return 4;
    default: return func;
  }
}

PipelineValues PipelineValuesFor(const PsoKey& key) {
  PipelineValues v;
  v.blendEnable = key.blendEnable != 0;
  v.sourceBlend = BlendFactorColour(key.sourceFactor);
  v.destinationBlend = BlendFactorColour(key.destinationFactor);
  v.blendOp = BlendOperation(key.blendEquation);
  // Colour and alpha share one guest code: 0x300 becomes BlendSrcColor for colour and
  // BlendSrcAlpha for alpha.
  v.sourceBlendAlpha = BlendFactorAlpha(key.sourceFactor);
  v.destinationBlendAlpha = BlendFactorAlpha(key.destinationFactor);
  v.blendOpAlpha = v.blendOp;
  v.writeMask = key.colorWriteMask & 15;
  // Every code but 0x1B01 is drawn solid.
  v.fillMode = key.fillMode == 0x1B01 ? FillWireframe : FillSolid;
  // The culled side is always the back; which triangles are back-facing is decided by
  // frontCounterClockwise alone.
  v.cullMode = key.cullEnable == 1 ? CullBack : CullNone;
  v.frontCounterClockwise = key.frontCounterClockwise != 0;
  v.depthBias = key.constantDepthBias;
  v.slopeScaledDepthBias = key.slopeScaledDepthBias;
  v.depthEnable = key.depthEnable != 0;
  v.depthWriteMask = key.depthWrite != 0 ? 1 : 0;
  // Mirrored for reversed depth: a guest "less" (2) is tested as "greater" (5). The stencil
  // comparison below is not mirrored, since stencil values are not reversed.
  v.depthFunc = MirrorComparison(CompareFuncFromNv(key.depthFunction));
  v.stencilEnable = key.stencilEnable != 0;
  v.stencilReadMask = key.stencilReadMask & 0xFF;
  v.stencilWriteMask = key.stencilWriteMask & 0xFF;
  v.stencilFailOp = StencilOperation(key.stencilFail);
  v.stencilDepthFailOp = StencilOperation(key.stencilDepthFail);
  v.stencilPassOp = StencilOperation(key.stencilPass);
  v.stencilFunc = CompareFuncFromNv(key.stencilFunction);
  // Classes other than 0 and 1 count as triangles.
  v.topologyType = key.topologyClass == 0 ? TopologyPoint : key.topologyClass == 1 ? TopologyLine : TopologyTriangle;
  v.renderTargets = key.hasColorTarget == 1 ? 1 : 0;
  // D3D12 wants the format of an unused target slot to be UNKNOWN, which is 0. It also keeps a
  // leftover format in the key from reaching the pipeline.
  v.renderTargetFormat = v.renderTargets ? key.colorTargetFormat : 0;
  v.depthFormat = key.hasDepthTarget == 1 ? DepthViewFormat : 0;
  return v;
}

}  // namespace gpu
