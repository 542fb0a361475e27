// One guest draw: the vertex input, the targets and texture stages, the
// shaders and state objects, the two constant buffers, viewport and scissor,
// the streams and indices through the upload ring, and the draw call. The
// depth copy stands in for a draw that samples one depth buffer into another.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <algorithm>
#include <cstring>
#include <memory>

#include "gpu/guest_memory.h"
#include "gpu/hash64.h"
#include "gpu/perf_stats.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/vulkan/pass_shaders.h"
#include "host/log.h"
#include "kernel/memory.h"

namespace gpu {

namespace {

CountedLog largeUploadLog;

}  // namespace

bool D3D11Backend::CreateDrawObjects() {
  D3D11_BUFFER_DESC desc = {};
  desc.Usage = D3D11_USAGE_DYNAMIC;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  desc.ByteWidth = d3d11::UploadRingSize;
  desc.BindFlags = D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER;
  if (!CheckResult(device_->CreateBuffer(&desc, nullptr, uploadRing_.Put()), "CreateBuffer (upload ring)"))
    return false;
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  // Each constant buffer is exactly as large as its processor-side shadow, whose size must
  // therefore be a multiple of 16 bytes, as Direct3D 11 demands.
  desc.ByteWidth = sizeof vcShadow_;
  if (!CheckResult(device_->CreateBuffer(&desc, nullptr, vertexConstants_.Put()), "CreateBuffer (VC)")) return false;
  desc.ByteWidth = sizeof dcShadow_;
  if (!CheckResult(device_->CreateBuffer(&desc, nullptr, drawConstants_.Put()), "CreateBuffer (DC)")) return false;
  D3D11_DEPTH_STENCIL_DESC depth = {};
  // Direct3D 11 writes no depth while the depth test is off, so the test stays on with a
  // comparison that passes for each pixel.
  depth.DepthEnable = TRUE;
  depth.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
  depth.DepthFunc = D3D11_COMPARISON_ALWAYS;
  if (!CheckResult(device_->CreateDepthStencilState(&depth, depthCopyState_.Put()),
                   "CreateDepthStencilState (depth copy)"))
    return false;
  // The ring starts out as full: nothing fits behind this position, so the first draw has to start
  // it over from the front.
  ringPosition_ = d3d11::UploadRingSize;
  // The new buffers hold nothing known, so the first draw must write them whatever the shadows
  // contain.
  vcValid_ = dcValid_ = false;
  return true;
}

void D3D11Backend::Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                        const uint16_t* indices) {
  if (!initialised_) return;
  if (lost_.load()) {
    // No query will run, yet the game's visibility test must be answered.
    if (const uint32_t pixels = LostDrawVisiblePixels(state)) visibility_.Missed(pixels);
    return;
  }
  if (UsesPointSpriteStage(state, primitive)) {
    // Stage 3 of a point-sprite program is sampled as stage 0.
    const auto sprite = std::make_unique<DrawState>(SpriteStageZero(state));
    // The inner call does the counting, timing and capture work. Returning here keeps the draw
    // from being counted twice.
    Draw(*sprite, primitive, start, count, indices);
    return;
  }
  ++Perf().draws;
  ScopedPerfTimer timer(&Perf().draw, PerfEnabled());
  // Texture upkeep is due at the first draw that sees a new present count, before this draw looks
  // up textures.
  if (presentCount_ != maintainedFrame_) MaintainTextures();
  // Comes before the depth copy and the draw, so that a target being left is written out before
  // this draw can change it.
  if (capture_.file) DumpBoundTargets(state.target.header, state.target.data);
  if (CopyDepthInsteadOfDraw(state)) return;
  DrawOnce(state, primitive, start, count, indices);
}

// Only looks up and creates nothing. A matching key is not enough: the stored size must equal the
// requested one, or the caller gets null.
D3D11Backend::Target* D3D11Backend::FindDepthTarget(uint32_t address, uint32_t width, uint32_t height) {
  auto found = targets_.find(TargetKey(address, 1, width, height, guestWidth_, guestHeight_));
  if (found == targets_.end() || found->second.width != width || found->second.height != height) return nullptr;
  return &found->second;
}

// Recognises a draw whose colour target and first texture both lie where the renderer holds depth
// targets of the same sizes, although the texture's own format is not a depth format. Such a draw
// is replaced by one depth copy. False hands the draw on to DrawOnce, so the checks that return it
// come before anything is drawn.
bool D3D11Backend::CopyDepthInsteadOfDraw(const DrawState& state) {
  if (!state.target.header || !state.textures[0]) return false;
  texturedumper::TextureDesc desc;
  if (!DescribeGuestTexture(state.textures[0], desc) || desc.cube || desc.depth > 1 ||
      FindTextureFormat(desc.format).depth) {
    return false;
  }
  const SurfaceSize colourSize = GuestSurfaceSize(state.target);
  Target* destination = FindDepthTarget(GuestDataAddress(state.target.data), colourSize.width, colourSize.height);
  Target* source = FindDepthTarget(desc.data, desc.width, desc.height);
  // One depth buffer cannot be sampled and written in the same pass, so equal source and
  // destination take the ordinary path.
  if (!destination || !source || destination == source) return false;
  if (!DepthCopyPassReady()) return false;
  Target& from = *source;
  Target& to = *destination;
  // Newer depth of the source may still be in the part target, and a part of the destination
  // written back later would cover this copy. Settling ends both cases and makes the part refill
  // at its next use.
  if (depthRegion_.owner == &from || depthRegion_.owner == &to) SettleDepthRegion();
  if (capture_.file)
    std::fprintf(capture_.file, "%04u depth copy %08X to %08X\n", capture_.events++, from.dataAddress, to.dataAddress);
  DrawDepthCopy(from, to, {0, 0, float(to.hostWidth), float(to.hostHeight), 0, 1});
  return true;
}

// The shaders are built once. After a failure both are reset, so the vertex shader alone tells
// whether the pair exists, and later draws do not try to compile again.
bool D3D11Backend::DepthCopyPassReady() {
  if (!depthCopyTried_) {
    depthCopyTried_ = true;
    if (!CreatePassPair(vulkan::DepthCopyPassHlsl, depthCopyVs_, depthCopyPs_)) {
      depthCopyVs_.Reset();
      depthCopyPs_.Reset();
    }
  }
  return depthCopyVs_.Get() != nullptr;
}

// Draws the depth of one target into another with a single pass. The viewport is the caller's
// choice and decides how the source lies over the destination: the depth part passes its source's
// size to keep pixels in place, a whole copy passes the destination's size.
bool D3D11Backend::DrawDepthCopy(Target& from, Target& to, const D3D11_VIEWPORT& viewport) {
  if (!DepthCopyPassReady()) return false;
  const float constants[8] = {};
  const PassSetup pass = {constants, 1, depthCopyVs_.Get(), depthCopyPs_.Get(), noBlend_.Get(),
                          depthCopyState_.Get(), 0, passRaster_.Get()};
  if (!BindPass(pass, viewport)) return false;
  // The output is set before the source view. Were the source still bound for depth output,
  // Direct3D would put null in place of its view.
  context_->OMSetRenderTargets(0, nullptr, to.dsv.Get());
  ID3D11ShaderResourceView* view = from.srv.Get();
  context_->PSSetShaderResources(0, 1, &view);
  ID3D11SamplerState* samplers[2] = {linearSampler_.Get(), pointSampler_.Get()};
  context_->PSSetSamplers(0, 2, samplers);
  // Three vertices without a vertex buffer: the vertex shader has to make the triangle from the
  // vertex index.
  context_->Draw(3, 0);
  // Both sides are unbound, so the source can next be drawn into and the destination sampled
  // without a binding conflict.
  ID3D11ShaderResourceView* none = nullptr;
  context_->PSSetShaderResources(0, 1, &none);
  context_->OMSetRenderTargets(0, nullptr, nullptr);
  to.drawnSinceReadBack = 1;
  return true;
}

// The steps depend on each other: the assembled vertices feed the vertex shader key, the texture
// stages feed the pixel shader key, and both compile keys feed the state description. The first
// step that fails ends the draw with false, before any draw call is made.
bool D3D11Backend::DrawOnce(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                            const uint16_t* indices) {
  VertexInput& input = vertexInput_;
  if (!AssembleDrawVertices(state, primitive, start, count, indices, input)) return false;
  if (!BindTargets(state)) return false;

  VertexShaderKey vsKey;
  BuildVertexShaderKey(vsKey, state, input, count);
  if (vsKey.isProgram) VertexProgramHash(state);
  uint64_t vsCompileKey = 0;
  ID3DBlob* vs = ShaderFor(
      VertexShaderKeyHash(state, input, vsKey),
      [&] {
        std::string text = ApplyReversedClip(GenerateVertexShader(state, input, vsKey));
        return vsKey.screenSpace ? AddScreenEdgeOutputs(std::move(text)) : text;
      },
      "vs_5_0", vsCompileKey);

  StageTextures stages;
  if (!BindTextures(state, stages)) return false;
  PixelShaderKey psKey;
  BuildPixelShaderKey(psKey, state, stages.stages.facts);
  // The vertex shader gets extra edge outputs for a screen-space draw. The pixel key carries the
  // same flag, so the two stages stay matched.
  psKey.screenSpacePass = vsKey.screenSpace;
  uint64_t psCompileKey = 0;
  // The key is hashed as raw bytes, so each byte of it, padding included, must have a definite
  // value, or equal keys would hash differently.
  ID3DBlob* ps = ShaderFor(Hash64(&psKey, sizeof psKey, HashSeed) ^ 0x9e3779b97f4a7c15ull,
                           [&] { return GeneratePixelShader(psKey); }, "ps_5_0", psCompileKey);
  if (!vs || !ps) return false;

  StateDesc desc;
  BuildStateDescs(state, input, vsCompileKey, psCompileKey, desc);
  desc.spriteChoice = vsKey.pointSprite;
  const ShaderSet* set = BindShaders(desc, vs, ps);
  if (!set) return false;
  EnsureStateObjects(state, desc);

  // BindTargets has succeeded, so at least one of the two pointers is set. The colour target
  // decides the size when both are.
  const Target& sized = boundColour_ ? *boundColour_ : *boundDepth_;
  const SurfaceSize guest = {sized.width, sized.height};
  DrawConstants dc;
  // UpdateConstants compares whole bytes. Without zeroing, stray padding could make equal
  // constants look changed.
  std::memset(&dc, 0, sizeof dc);
  if (!UploadConstants(state, vsKey, desc, stages, guest, dc)) return false;
  CaptureDrawRecord(capture_, state, input, {primitive, count, boundDepth_ ? state.depthSurface.data : 0u}, desc, dc,
                    vsKey, vsCompileKey, psCompileKey, psKey, [&] { LogTextures(state, stages); });
  BindDrawTargets();
  BindSamplers(state, input, stages);
  SetViewport(state, guest.width);
  // While the game counts pixels, the draw's samples go to its visibility test.
  const uint32_t query = BeginOcclusionQuery(state.kelvin[0x17CC / 4]);
  const bool drawn = IssueDraw(input);
  // Runs even when IssueDraw failed, so that a query once begun is also ended.
  EndOcclusionQuery(query, &sized);
  return drawn;
}

bool D3D11Backend::BindTargets(const DrawState& state) {
  Target* colour = nullptr;
  Target* depth = nullptr;
  ChooseDrawTargets(state, [this](const SurfaceRef& surface, bool isDepth) { return EnsureTarget(surface, isDepth); },
                    colour, depth);
  if (!colour && !depth) return false;
  // A larger depth buffer is drawn through its part of the colour target's size.
  Target* depthView = depth;
  // With a 320x240 colour target and a 640x480 depth buffer, the draw gets a 320x240 part. If the
  // part cannot be made, depthView is null and the draw goes on without depth. In the other case
  // the part is settled first, so the whole buffer holds the latest depth.
  if (colour && depth && (depth->hostWidth != colour->hostWidth || depth->hostHeight != colour->hostHeight))
    depthView = DepthRegionFor(*depth, *colour);
  else
    SettleDepthRegion();
  if (colour) {
    // Pixels the processor wrote go in before this draw, so that the draw lands on top of them.
    if (TextureChanged(*colour)) UploadCpuPixels(*colour, state.target);
    colour->drawnSinceReadBack = 1;
  }
  // The mark goes on the full buffer, not on the part, because later lookups find the full buffer.
  if (depth) depth->drawnSinceReadBack = 1;
  // Set last, because settling or dropping the depth part can clear both pointers.
  boundColour_ = colour;
  boundDepth_ = depthView;
  return true;
}

// The passes of clears, copies, uploads and presents bind targets of their
// own and leave none bound, so every draw binds its own.
void D3D11Backend::BindDrawTargets() {
  ID3D11RenderTargetView* colour = boundColour_ ? boundColour_->rtv.Get() : nullptr;
  context_->OMSetRenderTargets(colour ? 1 : 0, colour ? &colour : nullptr,
                               boundDepth_ ? boundDepth_->dsv.Get() : nullptr);
}

bool D3D11Backend::UploadConstants(const DrawState& state, const VertexShaderKey& vsKey, const StateDesc& desc,
                                   const StageTextures& stages, SurfaceSize guest, DrawConstants& dc) {
  const Target* sized = boundColour_ ? boundColour_ : boundDepth_;
  // Host pixels for each guest pixel: a 640 wide target held at 1280 gives 2. A zero width falls
  // back to 1.
  const float scale = sized && sized->width ? float(sized->hostWidth) / float(sized->width) : 1.0f;
  FillBaseConstants(state, {guest.width, guest.height}, dc);
  if (desc.topologyClass == 0) dc.surf[3] = scale;
  FillFogConstants(state, vsKey.isProgram != 0, dc);
  FillCombinerConstants(state, dc);
  FillDepthConstants(state, vsKey, desc, dc);
  // One stage that samples a render target is enough to need the half-pixel offset; otherwise the
  // offset is 0.
  bool samplesTarget = false;
  for (uint8_t sampled : stages.stages.sampledTarget) samplesTarget |= sampled != 0;
  FillStageConstants(state, stages.stages, samplesTarget ? HalfPixelOffset(state, vsKey, scale) : 0.0f, dc);
  if (vsKey.worldSpace) {
    FillTransformConstants(state, {guest.width, guest.height}, dc);
    FillLightConstants(state, vsKey.fixedFunction, dc);
  }
  if (!UpdateConstants(vertexConstants_.Get(), state.constants, sizeof vcShadow_, vcShadow_, vcValid_) ||
      !UpdateConstants(drawConstants_.Get(), &dc, sizeof dc, &dcShadow_, dcValid_)) {
    return false;
  }
  ID3D11Buffer* buffers[2] = {vertexConstants_.Get(), drawConstants_.Get()};
  context_->VSSetConstantBuffers(0, 2, buffers);
  context_->GSSetConstantBuffers(0, 2, buffers);
  context_->PSSetConstantBuffers(0, 2, buffers);
  return true;
}

// Skips the upload when the shadow shows that the buffer already holds these bytes. A discarding
// map returns memory with undefined contents, so the full size is written each time. The shadow
// follows only after a successful write, and valid says whether it can be believed.
bool D3D11Backend::UpdateConstants(ID3D11Buffer* buffer, const void* data, size_t size, void* shadow, bool& valid) {
  if (valid && std::memcmp(shadow, data, size) == 0) return true;
  D3D11_MAPPED_SUBRESOURCE mapped = {};
  if (RefuseConstantMaps || FAILED(context_->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped))) {
    // The buffer's contents are unknown now: the next draw writes it whatever it holds.
    valid = false;
    return false;
  }
  std::memcpy(mapped.pData, data, size);
  context_->Unmap(buffer, 0);
  std::memcpy(shadow, data, size);
  valid = true;
  return true;
}

void D3D11Backend::SetViewport(const DrawState& state, uint32_t guestWidth) {
  const Target& target = boundColour_ ? *boundColour_ : *boundDepth_;
  const float width = float(target.hostWidth), height = float(target.hostHeight);
  const D3D11_VIEWPORT viewport = {0, 0, width, height, 0, 1};
  const ScissorRect r = ComputeScissorRect(state, guestWidth, width, height);
  // Negative edges are raised to 0. A rectangle from -8 to 100 becomes 0 to 100, and one from -50
  // to -10 becomes 0 to 0, which is empty and lets no pixel through.
  const D3D11_RECT scissor = {std::max(r.left, 0), std::max(r.top, 0), std::max(r.right, 0), std::max(r.bottom, 0)};
  context_->RSSetViewports(1, &viewport);
  context_->RSSetScissorRects(1, &scissor);
}

bool D3D11Backend::IssueDraw(const VertexInput& input) {
  // Every stream and the indices are placed before anything is written, so
  // that a ring that starts over does so once, before the draw's first byte.
  d3d11::UploadPiece pieces[d3d11::MaxUploadPieces];
  const void* sources[d3d11::MaxUploadPieces] = {};
  // The stride and offset arrays below have 16 entries, so further streams are left out.
  const uint32_t streams = std::min<uint32_t>(input.bufferCount, 16);
  uint32_t count = 0;
  for (uint32_t i = 0; i < streams; ++i) {
    pieces[count] = {input.buffers[i].size, 16};
    sources[count++] = input.buffers[i].data;
  }
  // For example, 300 indices take 600 bytes at 16 bits and 1200 bytes at 32 bits.
  const uint32_t indexBytes = input.indexCount ? input.indexCount * (input.indices16 ? 2u : 4u) : 0;
  if (input.indexCount) {
    // The indices go in after the streams. That keeps piece i equal to vertex slot i, and the
    // index buffer is found as the last piece.
    pieces[count] = {indexBytes, 4};
    sources[count++] = input.indexData;
  }
  const d3d11::UploadPlan plan = d3d11::PlanUploads(ringPosition_, d3d11::UploadRingSize, pieces, count);
  lastUploads_ = plan;
  Com<ID3D11Buffer> own[d3d11::MaxUploadPieces];
  ID3D11Buffer* buffers[d3d11::MaxUploadPieces] = {};
  for (uint32_t i = 0; i < count; ++i) {
    Perf().uploadBytes += pieces[i].size;
    if (!plan.ownBuffer[i]) {
      buffers[i] = uploadRing_.Get();
      continue;
    }
    // Larger than the ring: a buffer of its own for this draw.
    ++Perf().uploadOverflows;
    D3D11_BUFFER_DESC desc = {};
    desc.ByteWidth = pieces[i].size;
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER;
    const D3D11_SUBRESOURCE_DATA data = {sources[i], 0, 0};
    // A failure here returns before the ring is mapped, so ringPosition_ still matches what the
    // ring holds.
    if (FAILED(device_->CreateBuffer(&desc, &data, own[i].Put()))) {
      GPU_COUNTED_LOG(largeUploadLog, LogError, "d3d11: a vertex or index buffer of %u bytes could not be made",
                      pieces[i].size);
      return false;
    }
    buffers[i] = own[i].Get();
  }
  if (plan.mapRing) {
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    // Mapping without overwrite promises that bytes the GPU may still read are left alone, so the
    // pieces must lie behind those of earlier draws. Starting over needs a discard, which gives
    // fresh memory instead of waiting for the GPU.
    const D3D11_MAP mode = plan.discard ? D3D11_MAP_WRITE_DISCARD : D3D11_MAP_WRITE_NO_OVERWRITE;
    if (FAILED(context_->Map(uploadRing_.Get(), 0, mode, 0, &mapped))) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (!plan.ownBuffer[i] && pieces[i].size)
        std::memcpy(static_cast<uint8_t*>(mapped.pData) + plan.offsets[i], sources[i], pieces[i].size);
    }
    context_->Unmap(uploadRing_.Get(), 0);
    if (plan.discard) ++ringDiscards_;
    // Moves on only after the copy. A failed map leaves the position where it was for the next
    // draw.
    ringPosition_ = plan.end;
  }
  UINT strides[16] = {}, offsets[16] = {};
  for (uint32_t i = 0; i < streams; ++i) {
    strides[i] = input.buffers[i].stride;
    offsets[i] = plan.ownBuffer[i] ? 0 : plan.offsets[i];
  }
  if (streams) context_->IASetVertexBuffers(0, streams, buffers, strides, offsets);
  static const D3D11_PRIMITIVE_TOPOLOGY topologies[6] = {
      D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED,  D3D11_PRIMITIVE_TOPOLOGY_POINTLIST,    D3D11_PRIMITIVE_TOPOLOGY_LINELIST,
      D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP};
  // The limit of 5 keeps the index inside the table of six; a value of 4, for example, selects a
  // triangle list.
  context_->IASetPrimitiveTopology(topologies[std::min<uint32_t>(PrimitiveTopology(input), 5)]);
  if (!input.indexCount) {
    context_->Draw(input.drawCount, 0);
    return true;
  }
  // A draw with indices has added at least their own piece, so count is not zero here.
  const uint32_t last = count - 1;
  context_->IASetIndexBuffer(buffers[last], input.indices16 ? DXGI_FORMAT_R16_UINT : DXGI_FORMAT_R32_UINT,
                             plan.ownBuffer[last] ? 0 : plan.offsets[last]);
  // The first index is 0 because the buffer offset already points at this draw's indices. Direct3D
  // adds baseVertex to each index: index 5 with a base of 100 reads vertex 105.
  context_->DrawIndexed(input.indexCount, 0, input.baseVertex);
  return true;
}

}  // namespace gpu
