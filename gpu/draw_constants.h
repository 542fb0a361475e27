#pragma once
// Fills the DC constant buffer of a draw (and the scissor rectangle and
// half-pixel rule that go with it) from the draw state, the same way for
// every renderer. Calling order for one draw: clear the record;
// FillBaseConstants; surf.w (renderer); FillFogConstants;
// FillCombinerConstants; FillDepthConstants; FillStageConstants with the
// shift of HalfPixelOffset when a stage samples a host target (else 0); and,
// for world-space fixed function only, FillTransformConstants and
// FillLightConstants.
#include <cstdint>

#include "gpu/shader_keys.h"
#include "gpu/shaders/draw_constants.h"

namespace gpu {

struct DrawState;
struct StateDesc;

// What the renderer bound to the draw's texture stages.
struct StageBinding {
  TextureStageInfo facts[4] = {};
  uint8_t sampledTarget[4] = {};              // the stage samples a host render target
  float texelScale[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  float downsample[4] = {};                   // > 0: a larger host target is sampled
};

struct TargetSize {
  uint32_t width, height;
};

void FillBaseConstants(const DrawState& state, TargetSize target, DrawConstants& dc);
void FillFogConstants(const DrawState& state, bool isProgram, DrawConstants& dc);
void FillCombinerConstants(const DrawState& state, DrawConstants& dc);
void FillDepthConstants(const DrawState& state, const VertexShaderKey& key, const StateDesc& desc,
                        DrawConstants& dc);
// -0.5 x scale for fixed function and for programs that read c[59], else 0.
float HalfPixelOffset(const DrawState& state, const VertexShaderKey& key, float targetScale);
void FillStageConstants(const DrawState& state, const StageBinding& binding, float shift, DrawConstants& dc);
void FillTransformConstants(const DrawState& state, TargetSize target, DrawConstants& dc);
void FillLightConstants(const DrawState& state, const FixedFunctionKey& key, DrawConstants& dc);

// The whole block in the order above, on a zeroed record; `targetScale` is
// the bound target's host width over its guest width (1 without one).
void FillDrawConstants(const DrawState& state, const VertexShaderKey& key, const StateDesc& desc,
                       const StageBinding& binding, TargetSize target, float targetScale, DrawConstants& dc);

struct ScissorRect {
  int32_t left, top, right, bottom;
};
// The viewport, cut by the first scissor rectangle, in host pixels and
// clamped to the host target.
ScissorRect ComputeScissorRect(const DrawState& state, uint32_t guestWidth, float hostWidth, float hostHeight);

}  // namespace gpu
