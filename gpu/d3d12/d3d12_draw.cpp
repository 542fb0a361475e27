// One guest draw: the depth copy that stands in for one kind of draw, the
// vertex input, the targets, the shaders found by their keys' hashes, the
// pipeline, the constants, the texture and sampler tables, the dynamic state
// and the draw call wrapped in an occlusion query when the game counts pixels.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/vertex_finishing.h"
#include "kernel/memory.h"

namespace gpu {

namespace {

// Past this much of a frame slot's upload buffer the frame is submitted
// before the next draw, so that uploads seldom spill into buffers of their own.
constexpr uint64_t UploadFlushBytes = 0x3800000;
constexpr uint64_t PixelKeySalt = 0x9e3779b97f4a7c15ull;

}  // namespace

void D3D12Backend::Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                        const uint16_t* indices) {
  if (!initialised_) return;
  if (UsesPointSpriteStage(state, primitive)) {
    // Stage 3 of a point-sprite program is sampled as stage 0.
    const auto sprite = std::make_unique<DrawState>(SpriteStageZero(state));
    Draw(*sprite, primitive, start, count, indices);
    return;
  }
  ++Perf().draws;
  ScopedPerfTimer timer(&Perf().draw, PerfEnabled());
  if (capture_.file) DumpBoundTargets(state.target.header, state.target.data);
  if (CopyDepthInsteadOfDraw(state)) return;
  TrackXessScene(state, 0);
  DrawOnce(state, primitive, start, count, indices);
}

ID3DBlob* D3D12Backend::ShaderFor(uint64_t hash, const std::function<std::string()>& text, const char* profile,
                                  uint64_t& compileKey, bool asyncAllowed) {
  auto known = shaderKeys_.find(hash);
  if (known != shaderKeys_.end()) {
    compileKey = known->second;
    // A failed compile stays as a null blob; a shader still on a worker is
    // waited for (outside a capture) unless the draw may not wait (a counted
    // draw compiles it here); one whose cache file the device refused is
    // compiled again.
    auto found = shaders_.find(compileKey);
    if (found != shaders_.end()) return found->second.Get();
    if (IsPending(compileKey) && UseAsync() && asyncAllowed) return nullptr;
  }
  ID3DBlob* blob = Compile(text(), "main", profile, compileKey, asyncAllowed);
  shaderKeys_[hash] = compileKey;
  return blob;
}

void D3D12Backend::DrawOnce(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                            const uint16_t* indices) {
  VertexInput& input = vertexInput_;
  if (!AssembleDrawVertices(state, primitive, start, count, indices, input)) return;
  if (Slot().uploadUsed > UploadFlushBytes) Submit(true);
  if (!BindTargets(state)) return;

  // A draw the game counts pixels of is made now: skipped while its shaders
  // or pipeline are with the workers, it would read as hidden.
  const bool asyncAllowed = ReadRegister(state, 0x17CC) == 0;
  VertexShaderKey vsKey;
  BuildVertexShaderKey(vsKey, state, input, count);
  if (vsKey.isProgram) VertexProgramHash(state);
  const uint64_t vsHash = VertexShaderKeyHash(state, input, vsKey);
  if (finishedFlag_.load()) DrainFinished();
  uint64_t vsCompileKey = 0;
  const auto vsText = [&] {
    std::string text = ApplyReversedClip(GenerateVertexShader(state, input, vsKey));
    return vsKey.screenSpace ? AddScreenEdgeOutputs(std::move(text)) : text;
  };
  ID3DBlob* vs = ShaderFor(vsHash, vsText, "vs_5_0", vsCompileKey, asyncAllowed);

  TextureBindings bindings;
  if (!BindTextures(state, bindings)) return;
  PixelShaderKey psKey;
  BuildPixelShaderKey(psKey, state, bindings.stages.facts);
  psKey.screenSpacePass = vsKey.screenSpace;
  uint64_t psCompileKey = 0;
  const uint64_t psHash = Hash64(&psKey, sizeof psKey, HashSeed) ^ PixelKeySalt;
  const auto psText = [&] { return GeneratePixelShader(psKey); };
  ID3DBlob* ps = ShaderFor(psHash, psText, "ps_5_0", psCompileKey, asyncAllowed);
  if (!vs || !ps) return;

  PsoKey key;
  BuildBlendState(state, input, vsCompileKey, psCompileKey, key);
  key.spriteChoice = vsKey.pointSprite;
  const size_t refused = refusedFiles_.size();
  ID3D12PipelineState* pipeline = EnsurePipeline(key, vs, ps, asyncAllowed);
  if (!pipeline && refusedFiles_.size() != refused) {
    // The device refused cache files of this draw: their shaders are
    // compiled afresh and the draw tried once more, so that it shows now.
    vs = ShaderFor(vsHash, vsText, "vs_5_0", vsCompileKey, asyncAllowed);
    ps = ShaderFor(psHash, psText, "ps_5_0", psCompileKey, asyncAllowed);
    if (vs && ps) pipeline = EnsurePipeline(key, vs, ps, asyncAllowed);
  }
  if (!pipeline) return;
  // The tables first: a full descriptor share or sampler heap submits, and
  // the new command list binds the targets again.
  const uint64_t list = lastFence_;
  TextureTable(state, input, bindings);
  if (list != lastFence_) {
    if (!BindTargets(state)) return;
    TextureTable(state, input, bindings);
  }
  if (pipeline != bound_.pipeline) {
    list_->SetPipelineState(pipeline);
    bound_.pipeline = pipeline;
  }

  const SurfaceSize target = GuestSurfaceSize(boundColour_ ? state.target : state.depthSurface);
  DrawConstants constants;
  if (!UploadConstants(state, vsKey, key, bindings, target, constants)) return;
  vsKey.vertexShaderHash = vsCompileKey;
  vsKey.pixelShaderHash = psCompileKey;
  RecordXessTransform(state, vsKey, constants, input.vertexCount);
  if (capture_.file) {
    LogCaptureDraw(capture_, state, {primitive, count, boundDepth_ ? state.depthSurface.data : 0u}, key, constants);
    LogTextures(state, bindings);
    DumpCaptureDrawData(capture_, state, input, count, constants);
    DumpCaptureShaders(capture_, state, input, vsKey, psKey);
  }
  SetViewport(state, target.width);
  SetBlendFactorAndStencilRef(state);
  const uint32_t query = BeginOcclusionQuery(ReadRegister(state, 0x17CC));
  IssueDraw(input);
  EndOcclusionQuery(query);
  ClassifyXessDraw(state, input, vsKey, key, primitive, input.vertexCount);
}

bool D3D12Backend::BindTargets(const DrawState& state) {
  TargetRecord* colour = nullptr;
  TargetRecord* depth = nullptr;
  ChooseDrawTargets(state, [this](const SurfaceRef& surface, bool isDepth) { return EnsureTarget(surface, isDepth); },
                    colour, depth);
  if (!colour && !depth) return false;
  if (colour) {
    if (TextureChanged(*colour)) UploadCpuPixels(*colour, state.target);
    Transition(colour->resource.Get(), colour->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    colour->drawnSinceReadBack = 1;
  }
  if (depth) {
    Transition(depth->resource.Get(), depth->state, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    depth->drawnSinceReadBack = 1;
  }
  if (colour == boundColour_ && depth == boundDepth_ && (colour || depth) && !output_.hasColour &&
      !output_.hasDepth)
    return true;
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = colour ? RenderTargetView(colour->viewIndex) : D3D12_CPU_DESCRIPTOR_HANDLE{};
  const D3D12_CPU_DESCRIPTOR_HANDLE dsv = depth ? DepthStencilView(depth->viewIndex) : D3D12_CPU_DESCRIPTOR_HANDLE{};
  list_->OMSetRenderTargets(colour ? 1 : 0, colour ? &rtv : nullptr, FALSE, depth ? &dsv : nullptr);
  // The pass output of clears and copies is no longer what is bound.
  output_ = OutputBinding();
  boundColour_ = colour;
  boundDepth_ = depth;
  bound_.viewportValid = 0;
  return true;
}

bool D3D12Backend::UploadConstants(const DrawState& state, const VertexShaderKey& key, const PsoKey& pso,
                                   const TextureBindings& bindings, SurfaceSize target, DrawConstants& out) {
  const TargetRecord* sized = boundColour_ ? boundColour_ : boundDepth_;
  const float scale = sized && sized->width ? float(sized->hostWidth) / float(sized->width) : 1.0f;
  FillDrawConstants(state, key, pso, bindings.stages, {target.width, target.height}, scale, out);
  // XeSS's sub-pixel jitter moves the scene's draws, in guest pixels.
  const d3d12::XessScene& scene = xess_.tracker.scene;
  if (XessActive() && scene.address && state.target.header &&
      kernel::PhysicalToVirtual(state.target.data) == scene.address && renderScale_ > 0) {
    out.ext[3] = xess_.jitter[0] / renderScale_;
    out.zparams[3] = xess_.jitter[1] / renderScale_;
  }

  // A submit ends the command list (and may reuse its upload space).
  struct Block {
    const void* bytes;
    uint32_t size;
    ConstantShadow& shadow;
    uint32_t parameter;
    uint64_t& bound;
  } blocks[2] = {
      {state.constants, uint32_t(sizeof state.constants), constantShadows_[0], 0, bound_.root0},
      {&out, uint32_t(sizeof out), constantShadows_[1], 1, bound_.root1},
  };
  for (Block& b : blocks) {
    ConstantShadow& shadow = b.shadow;
    if (shadow.list != lastFence_ || shadow.bytes.size() != b.size ||
        std::memcmp(shadow.bytes.data(), b.bytes, b.size) != 0) {
      UploadAllocation space;
      AllocUpload(space, b.size, 256);
      if (!space.cpu) return false;  // the draw is skipped, never fed older constants
      std::memcpy(space.cpu, b.bytes, b.size);
      shadow.bytes.assign(static_cast<const uint8_t*>(b.bytes), static_cast<const uint8_t*>(b.bytes) + b.size);
      shadow.address = space.gpu;
      shadow.list = lastFence_;
    }
    if (shadow.address != b.bound) {
      list_->SetGraphicsRootConstantBufferView(b.parameter, shadow.address);
      b.bound = shadow.address;
    }
  }
  return true;
}

void D3D12Backend::SetViewport(const DrawState& state, uint32_t targetWidth) {
  const TargetRecord& target = boundColour_ ? *boundColour_ : *boundDepth_;
  const float width = float(target.hostWidth), height = float(target.hostHeight);
  const float viewport[6] = {0, 0, width, height, 0, 1};
  const ScissorRect r = ComputeScissorRect(state, targetWidth, width, height);
  const uint32_t scissor[4] = {uint32_t(std::max(r.left, 0)), uint32_t(std::max(r.top, 0)),
                               uint32_t(std::max(r.right, 0)), uint32_t(std::max(r.bottom, 0))};
  if (bound_.viewportValid && std::memcmp(bound_.viewport, viewport, sizeof viewport) == 0 &&
      std::memcmp(bound_.scissor, scissor, sizeof scissor) == 0)
    return;
  const D3D12_VIEWPORT v = {0, 0, width, height, 0, 1};
  const D3D12_RECT s = {LONG(scissor[0]), LONG(scissor[1]), LONG(std::max(scissor[2], scissor[0])),
                        LONG(std::max(scissor[3], scissor[1]))};
  list_->RSSetViewports(1, &v);
  list_->RSSetScissorRects(1, &s);
  std::memcpy(bound_.viewport, viewport, sizeof viewport);
  std::memcpy(bound_.scissor, scissor, sizeof scissor);
  bound_.viewportValid = 1;
}

void D3D12Backend::SetBlendFactorAndStencilRef(const DrawState& state) {
  const Float4 blend = ColorToFloat4(ReadRegister(state, 0x34C));
  const uint32_t stencil = ReadRegister(state, 0x368) & 0xFF;
  if (bound_.blendValid && std::memcmp(bound_.blendFactor, blend.data(), sizeof bound_.blendFactor) == 0 &&
      bound_.stencilRef == stencil)
    return;
  list_->OMSetBlendFactor(blend.data());
  list_->OMSetStencilRef(stencil);
  std::memcpy(bound_.blendFactor, blend.data(), sizeof bound_.blendFactor);
  bound_.stencilRef = stencil;
  bound_.blendValid = 1;
}

void D3D12Backend::IssueDraw(const VertexInput& input) {
  D3D12_VERTEX_BUFFER_VIEW views[16] = {};
  for (uint32_t i = 0; i < input.bufferCount && i < 16; ++i) {
    const VertexInput::Buffer& stream = input.buffers[i];
    UploadAllocation space;
    AllocUpload(space, std::max<uint32_t>(stream.size, 4), 16);
    if (!space.cpu) return;
    if (stream.size) std::memcpy(space.cpu, stream.data, stream.size);
    views[i] = {space.gpu, std::max<uint32_t>(stream.size, 4), stream.stride};
  }
  list_->IASetVertexBuffers(0, input.bufferCount, input.bufferCount ? views : nullptr);
  const uint32_t topology = PrimitiveTopology(input);
  if (topology != bound_.topology) {
    list_->IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY(topology));
    bound_.topology = topology;
  }
  if (input.indexCount == 0) {
    list_->DrawInstanced(input.drawCount, 1, 0, 0);
    return;
  }
  const uint32_t bytes = input.indexCount * (input.indices16 ? 2 : 4);
  UploadAllocation space;
  AllocUpload(space, bytes, 4);
  if (!space.cpu) return;
  std::memcpy(space.cpu, input.indexData, bytes);
  const D3D12_INDEX_BUFFER_VIEW view = {space.gpu, bytes,
                                        input.indices16 ? DXGI_FORMAT_R16_UINT : DXGI_FORMAT_R32_UINT};
  list_->IASetIndexBuffer(&view);
  list_->DrawIndexedInstanced(input.indexCount, 1, 0, input.baseVertex, 0);
}

void D3D12Backend::LogTextures(const DrawState& state, const TextureBindings& bindings) {
  if (!capture_.file) return;
  for (uint32_t s = 0; s < 4; ++s) {
    texturedumper::TextureDesc desc;
    if (!state.textures[s] || !DescribeGuestTexture(state.textures[s], desc)) continue;
    const bool depth = FindTextureFormat(desc.format).depth != 0;
    const bool target = targets_.count(TargetKey(desc.data, depth ? 1 : 0)) != 0;
    std::fprintf(capture_.file, " | t%u %08X fmt %X %ux%u%s%s", s, desc.data, desc.format, desc.width, desc.height,
                 target ? " target" : "", bindings.resource[s] ? "" : " unbound");
    // A target sampled as a texture is written by its own dumps.
    if (bindings.resource[s] && !target && bindings.stages.facts[s].kind == 1 &&
        capture_.textures.insert(desc.data).second)
      textureDumps_.push_back({ComRef<ID3D12Resource>(bindings.resource[s]), uint32_t(bindings.srv[s].Format),
                               desc.data, desc.width, desc.height});
  }
}

}  // namespace gpu
