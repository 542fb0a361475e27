/*
 * Translates a draw's registers and render states into a StateDesc, by which pipelines are cached.
 * DescribeDraw clears the description, fills in shaders, vertex layout and targets, then runs the
 * three translations. Details of disabled blending, depth or stencil stay 0, so draws that differ
 * only there share a description.
 */
#include "gpu/pipeline_state.h"

#include <cstring>

#include "gpu/draw_helpers.h"
#include "gpu/draw_state.h"
#include "gpu/vertex_input.h"

namespace gpu {
namespace {

constexpr uint32_t RsFillMode = 139, RsDepthEnable = 143, RsStencilEnable = 144, RsStencilFail = 145;
constexpr uint32_t RsCullMode = 147;
constexpr uint32_t CullClockwise = 0x900;
constexpr uint32_t CompareAlways = 0x207;

uint32_t Reg(const DrawState& state, uint32_t method) { return ReadRegister(state, method); }

}  // namespace

uint32_t CompareFuncFromNv(uint32_t value) {
  // A register still at 0 therefore compares as always, not as never.
  return value >= 0x200 && value <= 0x207 ? value - 0x200 + 1 : 8;
}

void TranslateBlend(const DrawState& state, StateDesc& desc) {
  desc.blendEnable = Reg(state, 0x304) != 0;
  if (desc.blendEnable) {
    desc.sourceFactor = Reg(state, 0x344);
    desc.destinationFactor = Reg(state, 0x348);
    desc.blendEquation = Reg(state, 0x350);
  }
  const uint32_t mask = Reg(state, 0x358);
  // Gathers the low bit of each byte: 0x01010000, alpha and red, becomes 9.
  desc.colorWriteMask = ((mask >> 16) & 1) | (((mask >> 8) & 1) << 1) | ((mask & 1) << 2) | (((mask >> 24) & 1) << 3);
}

void TranslateDepthStencil(const DrawState& state, const VertexInput& input, const TargetRecord* colorTarget,
                           StateDesc& desc) {
  desc.depthEnable = state.renderStates[RsDepthEnable] != 0;
  if (desc.depthEnable) {
    desc.depthWrite = Reg(state, 0x35C) != 0;
    desc.depthFunction = Reg(state, 0x354);
    // An occlusion box: the visibility test draws 36 vertices with no colour or depth writes.
    if (input.topology == 2 && Reg(state, 0x17CC) != 0 && Reg(state, 0x358) == 0 && !desc.depthWrite &&
        (input.vertexCount == 36 || input.indexCount == 36))
      desc.depthFunction = CompareAlways;
  }
  desc.stencilEnable = state.renderStates[RsStencilEnable] != 0;
  if (desc.stencilEnable) {
    desc.stencilFunction = Reg(state, 0x364);
    desc.stencilReadMask = Reg(state, 0x36C) & 0xFF;
    desc.stencilWriteMask = Reg(state, 0x360) & 0xFF;
    desc.stencilFail = state.renderStates[RsStencilFail];
    desc.stencilDepthFail = Reg(state, 0x374);
    desc.stencilPass = Reg(state, 0x378);
  }
  if (input.topology == 2 && Reg(state, 0x338) != 0) {
    float scale = 1.0f;
    // A missing target or one of width 0 keeps the scale at 1 and avoids a division by zero.
    if (colorTarget && colorTarget->width) scale = float(colorTarget->hostWidth) / float(colorTarget->width);
    // With a target 640 wide drawn at 1280, a factor of 1.5 becomes -3. The sign is flipped to
    // match the mirrored depth comparison of the pipeline tables.
    desc.slopeScaledDepthBias = -(FloatFromBits(Reg(state, 0x384)) * scale);
  }
}

void TranslateRaster(const DrawState& state, const VertexInput& input, StateDesc& desc) {
  const uint32_t cull = state.renderStates[RsCullMode];
  desc.cullEnable = cull != 0 && input.topology == 2;
  // Back faces are what gets culled, so this picks the winding that survives: 0x900 drops
  // clockwise triangles by making the others the front.
  desc.frontCounterClockwise = cull == CullClockwise;
  desc.fillMode = state.renderStates[RsFillMode];
}

void DescribeDraw(const DrawState& state, const VertexInput& input, uint64_t vertexShader, uint64_t pixelShader,
                  uint32_t colourFormat, bool hasDepth, const TargetRecord& sized, StateDesc& out) {
  // constantDepthBias and spriteChoice are not set below; a caller that needs them must write them
  // after this call.
  std::memset(&out, 0, sizeof out);
  out.vertexShaderHash = vertexShader;
  out.pixelShaderHash = pixelShader;
  out.usedRegisters = input.usedRegisters;
  for (uint32_t r = 0; r < 16; ++r) {
    if (!(input.usedRegisters & (1u << r))) continue;
    const VertexInput::Element& e = input.elements[r];
    // Format in bits 0 to 7, buffer in 8 to 15, offset above: format 6, buffer 1, offset 12 give
    // 0x000C0106. ShapePipeline takes it apart again.
    out.vertexFormats[r] = uint32_t(e.format) | (uint32_t(e.buffer) << 8) | (uint32_t(e.offset) << 16);
  }
  out.topologyClass = input.topology;
  out.hasColorTarget = colourFormat != 0;
  out.hasDepthTarget = hasDepth;
  out.colorTargetFormat = colourFormat;
  TranslateBlend(state, out);
  if (hasDepth) TranslateDepthStencil(state, input, &sized, out);
  TranslateRaster(state, input, out);
}

}  // namespace gpu
