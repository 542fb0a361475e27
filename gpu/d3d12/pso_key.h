#pragma once
// The pipeline key of the Direct3D 12 renderer and its translation into the
// numbers of a graphics pipeline description. The key is the front end's
// pipeline description (gpu/pipeline_state.h), zeroed, filled and hashed
// whole; the translation is kept in plain numbers (the values of the
// D3D12_* enumerations) so that it builds and is tested without Windows.
#include <cstdint>

#include "gpu/pipeline_state.h"

namespace gpu {

using PsoKey = StateDesc;
static_assert(sizeof(PsoKey) == 184, "the key is hashed whole as raw bytes");

// The key's hash: what the pipeline cache is keyed by.
uint64_t HashPsoKey(const PsoKey& key);

// The depth-stencil format of every depth target, its depth view and its
// shader view: the 32-bit float depth with 8-bit stencil family.
enum : uint32_t {
  DepthTypelessFormat = 19,  // R32G8X24_TYPELESS: the resource
  DepthViewFormat = 20,      // D32_FLOAT_S8X24_UINT: depth-stencil view and pipelines
  DepthShaderFormat = 21,    // R32_FLOAT_X8X24_TYPELESS: the depth as a texture
};

// One render target's blend and the pipeline's rasterizer, depth-stencil and
// output state, each field a D3D12 enumeration value.
struct PipelineValues {
  uint32_t blendEnable = 0;
  uint32_t sourceBlend = 0, destinationBlend = 0, blendOp = 0;
  uint32_t sourceBlendAlpha = 0, destinationBlendAlpha = 0, blendOpAlpha = 0;
  uint32_t writeMask = 0;
  uint32_t fillMode = 0, cullMode = 0, frontCounterClockwise = 0;
  int32_t depthBias = 0;
  float slopeScaledDepthBias = 0;
  uint32_t depthEnable = 0, depthWriteMask = 0, depthFunc = 0;
  uint32_t stencilEnable = 0, stencilReadMask = 0, stencilWriteMask = 0;
  uint32_t stencilFailOp = 0, stencilDepthFailOp = 0, stencilPassOp = 0, stencilFunc = 0;
  uint32_t topologyType = 0;
  uint32_t renderTargets = 0, renderTargetFormat = 0, depthFormat = 0;
};

// The console's blend factor code as a D3D12_BLEND for colour and for alpha.
uint32_t BlendFactorColour(uint32_t code);
uint32_t BlendFactorAlpha(uint32_t code);
// The console's blend equation as a D3D12_BLEND_OP.
uint32_t BlendOperation(uint32_t code);
// The console's stencil operation as a D3D12_STENCIL_OP.
uint32_t StencilOperation(uint32_t code);
// A comparison (1 never .. 8 always) for reversed depth: less and greater,
// less-equal and greater-equal swap.
uint32_t MirrorComparison(uint32_t func);

PipelineValues PipelineValuesFor(const PsoKey& key);

// How a full-screen pass writes its target.
enum class PassBlend : uint8_t {
  None,
  Factor,       // by the blend factor
  SourceAlpha,  // by the source alpha
  Over,         // a premultiplied image laid over a target that keeps its alpha
};

// Everything a full-screen pass's pipeline is made from: its HLSL text, the
// pixel entry (the vertex entry is always "vs") and how it writes its
// target. Two passes share a pipeline only when all of it is equal.
struct PassDescription {
  const char* text = "";
  const char* entry = "psmain";
  int32_t colourFormat = 87;
  uint8_t writeMask = 15;
  PassBlend blend = PassBlend::None;
  uint8_t depth = 0;  // writes depth only, always
};

// The pass pipeline cache's key: a hash of the whole description.
uint64_t PassPipelineKey(const PassDescription& pass);

}  // namespace gpu
