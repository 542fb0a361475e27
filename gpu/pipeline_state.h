#pragma once
// The pipeline description of one draw: blend, depth-stencil and raster state
// translated from the draw state the same way for every renderer, which keys
// and caches its pipelines by it.
#include <cstdint>

namespace gpu {

struct DrawState;
struct VertexInput;
struct TargetRecord;

// Cleared by the renderer per draw; the fields marked "renderer" are its own.
struct StateDesc {
  uint64_t vertexShaderHash;       // renderer
  uint64_t pixelShaderHash;        // renderer
  uint32_t usedRegisters;          // renderer
  uint32_t topologyClass;          // renderer: 0 points, 1 lines, 2 triangles
  uint32_t hasColorTarget;         // renderer
  uint32_t hasDepthTarget;         // renderer
  uint32_t vertexFormats[16];      // renderer
  uint32_t blendEnable;
  uint32_t sourceFactor, destinationFactor, blendEquation;  // the console's raw values
  uint32_t colorWriteMask;         // bit 0 red, 1 green, 2 blue, 3 alpha
  uint32_t depthEnable, depthWrite, depthFunction;
  uint32_t stencilEnable, stencilFunction, stencilReadMask, stencilWriteMask;
  uint32_t stencilFail, stencilDepthFail, stencilPass;
  uint32_t cullEnable, frontCounterClockwise, fillMode;
  int32_t constantDepthBias;       // renderer
  float slopeScaledDepthBias;
  uint32_t colorTargetFormat;      // renderer
  uint32_t spriteChoice;           // renderer
};

void TranslateBlend(const DrawState& state, StateDesc& desc);
// `colorTarget` (may be null) scales the slope-scaled bias to host pixels.
void TranslateDepthStencil(const DrawState& state, const VertexInput& input, const TargetRecord* colorTarget,
                           StateDesc& desc);
void TranslateRaster(const DrawState& state, const VertexInput& input, StateDesc& desc);

// The whole description of a draw: the renderer's fields (its shaders' keys,
// the vertex layout, the topology class, the targets) and the translated
// states. `colourFormat` is the colour target's DXGI format, 0 without one;
// `sized` (the bound colour target, else the depth target) scales the slope
// bias when a depth target is bound.
void DescribeDraw(const DrawState& state, const VertexInput& input, uint64_t vertexShader, uint64_t pixelShader,
                  uint32_t colourFormat, bool hasDepth, const TargetRecord& sized, StateDesc& out);

// 0x200 .. 0x207 (never .. always) become 1 .. 8; anything else 8 (always).
uint32_t CompareFuncFromNv(uint32_t value);

}  // namespace gpu
