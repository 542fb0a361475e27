// The fixed-function state of a draw as Direct3D 11 objects: the pipeline
// description, the blend, depth-stencil and rasterizer states cached by the
// hash of what they depend on, and the four samplers of the texture stages
// cached as sets. Each cache is emptied whole when it has grown too large.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <cstring>

#include "gpu/hash64.h"
#include "gpu/shader_objects.h"
#include "gpu/guest_memory.h"
#include "host/settings.h"

namespace gpu {

// Needs at least one bound target: with no colour target bound, the depth target is dereferenced
// without a check. A colour format of 0 tells DescribeDraw that there is no colour target, and the
// depth target is then passed in its place.
void D3D11Backend::BuildStateDescs(const DrawState& state, const VertexInput& input, uint64_t vsKey, uint64_t psKey,
                                   StateDesc& out) {
  // Every colour target is B8G8R8A8.
  DescribeDraw(state, input, vsKey, psKey, boundColour_ ? uint32_t(DXGI_FORMAT_B8G8R8A8_UNORM) : 0,
               boundDepth_ != nullptr, boundColour_ ? *boundColour_ : *boundDepth_, out);
}

// Reduces the description to a key, looks the three state objects up by the hash of the key's raw
// bytes, makes them on a miss and binds them on every call. Only the hash is compared on lookup,
// so each byte of the key, padding included, must be the same for equal states.
void D3D11Backend::EnsureStateObjects(const DrawState& state, const StateDesc& desc) {
  const d3d11::StateKey key = d3d11::MakeStateKey(desc);
  const uint64_t h = Hash64(&key, sizeof key, HashSeed);
  auto found = stateObjects_.find(h);
  if (found == stateObjects_.end()) {
    // Emptying must come before the insertion below; afterwards it would destroy the entry that
    // set refers to. Objects still bound survive, since the context holds its own references.
    if (stateObjects_.size() >= d3d11::StateCacheLimit) stateObjects_.clear();
    // The entry exists from here on even if a creation below fails, so a failed object is not
    // tried again until the cache is emptied.
    StateObjectSet& set = stateObjects_[h];
    const d3d11::StateObjects o = d3d11::DescribeStateObjects(key);
    D3D11_BLEND_DESC blend = {};
    D3D11_RENDER_TARGET_BLEND_DESC& rt = blend.RenderTarget[0];
    rt.BlendEnable = o.blend.enable;
    rt.SrcBlend = D3D11_BLEND(o.blend.source);
    rt.DestBlend = D3D11_BLEND(o.blend.destination);
    rt.BlendOp = D3D11_BLEND_OP(o.blend.operation);
    rt.SrcBlendAlpha = D3D11_BLEND(o.blend.sourceAlpha);
    rt.DestBlendAlpha = D3D11_BLEND(o.blend.destinationAlpha);
    rt.BlendOpAlpha = D3D11_BLEND_OP(o.blend.alphaOperation);
    rt.RenderTargetWriteMask = UINT8(o.blend.writeMask);
    D3D11_DEPTH_STENCIL_DESC depth = {};
    depth.DepthEnable = o.depthStencil.depthEnable;
    // The flag casts directly because D3D11_DEPTH_WRITE_MASK_ZERO is 0 and
    // D3D11_DEPTH_WRITE_MASK_ALL is 1.
    depth.DepthWriteMask = D3D11_DEPTH_WRITE_MASK(o.depthStencil.depthWriteAll);
    depth.DepthFunc = D3D11_COMPARISON_FUNC(o.depthStencil.depthFunction);
    depth.StencilEnable = o.depthStencil.stencilEnable;
    depth.StencilReadMask = UINT8(o.depthStencil.readMask);
    depth.StencilWriteMask = UINT8(o.depthStencil.writeMask);
    depth.FrontFace = {D3D11_STENCIL_OP(o.depthStencil.fail), D3D11_STENCIL_OP(o.depthStencil.depthFail),
                       D3D11_STENCIL_OP(o.depthStencil.pass), D3D11_COMPARISON_FUNC(o.depthStencil.function)};
    depth.BackFace = depth.FrontFace;
    D3D11_RASTERIZER_DESC raster = {};
    raster.FillMode = D3D11_FILL_MODE(o.raster.fillMode);
    raster.CullMode = D3D11_CULL_MODE(o.raster.cullMode);
    raster.FrontCounterClockwise = o.raster.frontCounterClockwise;
    raster.DepthBias = o.raster.depthBias;
    raster.SlopeScaledDepthBias = o.raster.slopeScaledDepthBias;
    raster.DepthClipEnable = TRUE;
    // With the scissor test on in each of these states, a draw shows nothing unless a non-empty
    // scissor rectangle is set.
    raster.ScissorEnable = TRUE;
    // What cannot be made stays empty: the slot keeps Direct3D's default state.
    NoteWorkOutsideHolds();  // never while guest memory is held
    if (FAILED(device_->CreateBlendState(&blend, set.blend.Put()))) set.blend.Reset();
    if (FAILED(device_->CreateDepthStencilState(&depth, set.depth.Put()))) set.depth.Reset();
    if (FAILED(device_->CreateRasterizerState(&raster, set.raster.Put()))) set.raster.Reset();
    found = stateObjects_.find(h);
  }
  // The blend factor and the stencil reference are arguments of the bind calls, not parts of the
  // objects, so they are read afresh for each draw and a change in them alone needs no new object.
  const Float4 factor = ColorToFloat4(ReadRegister(state, 0x34C));
  context_->OMSetBlendState(found->second.blend.Get(), factor.data(), 0xFFFFFFFF);
  context_->OMSetDepthStencilState(found->second.depth.Get(), ReadRegister(state, 0x368) & 0xFF);
  context_->RSSetState(found->second.raster.Get());
}

void D3D11Backend::BindSamplers(const DrawState& state, const VertexInput& input, const StageTextures& stages) {
  context_->PSSetShaderResources(0, 4, stages.views);
  // Clamping can replace wrapping only while coordinates stay inside the unit range. The vertex
  // check runs only if some stage wraps.
  const bool clampable = AnyStageWraps(state) && TexCoordsWithinUnit(input);
  const bool program =
      (state.vertexShaderHandle & 1) && state.vertexShader && !state.vertexShader->programWords.empty();
  const bool fixedTransform = !input.pretransformed && !program;
  d3d11::SamplerSet set;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t* st = state.stageStates[i];
    vulkan::SamplerContext context;
    // Under the fixed transform, coordinates checked in the vertices may not be those sampled, so
    // both bit fields must also be zero. For example, st[28] = 0x00020000 yields 2 and rules
    // clamping out for that stage, while the other stages decide for themselves.
    context.clampWrap = clampable && (!fixedTransform || (((st[28] >> 16) & 7) == 0 && (st[21] & 7) == 0));
    context.anisotropySetting = GetSettings().anisotropic_filtering;
    context.levels = stages.levels[i];
    context.depthClass = stages.stages.facts[i].depthClass;
    context.compareFunction = CompareFuncFromNv(state.renderStates[156]);
    set.stages[i] = d3d11::DescribeSampler(st, context);
  }
  // The four stages are hashed together, so the same samplers in another stage order make another
  // set.
  const uint64_t h = Hash64(&set, sizeof set, HashSeed);
  auto found = samplerSets_.find(h);
  if (found == samplerSets_.end()) {
    if (samplerSets_.size() >= d3d11::SamplerCacheLimit) samplerSets_.clear();
    SamplerObjects& objects = samplerSets_[h];
    for (uint32_t i = 0; i < 4; ++i) {
      D3D11_SAMPLER_DESC desc;
      // The bytes are copied unconverted. The assertion checks only the size, so the field order
      // of the two structures must be kept equal by hand.
      static_assert(sizeof desc == sizeof set.stages[i]);
      std::memcpy(&desc, &set.stages[i], sizeof desc);
      if (FAILED(device_->CreateSamplerState(&desc, objects.samplers[i].Put()))) objects.samplers[i].Reset();
    }
    found = samplerSets_.find(h);
  }
  ID3D11SamplerState* samplers[4];
  for (uint32_t i = 0; i < 4; ++i) samplers[i] = found->second.samplers[i].Get();
  // A sampler that could not be made is passed as null, which gives that slot Direct3D's default
  // sampler.
  context_->PSSetSamplers(0, 4, samplers);
}

}  // namespace gpu
