// The pipeline cache: PsoKey filled from the draw state, looked up by its
// hash, and pipelines built from it at once or on a worker.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstring>

#include "gpu/draw_state.h"
#include "gpu/perf_stats.h"
#include "gpu/shaders/point_sprite_gs.h"
#include "gpu/vertex_input.h"
#include "gpu/guest_memory.h"
#include "host/log.h"

namespace gpu {

namespace {

// Turns a draw's state into a PsoKey and that key into a pipeline object. BuildBlendState packs
// the state, the vertex input and the bound targets into the key; EnsurePipeline hashes it and
// answers from pipelines_ when it can. On a miss it either builds at once or posts a job, whose
// result comes back through finished_ under poolMutex_. Both routes end in CreatePipeline, which
// works from the key and the shader blobs and not from the live draw state. The assertions here
// pin enum values because the numbers from PipelineValuesFor are cast straight to the D3D12 enums.
static_assert(D3D12_BLEND_SRC_ALPHA_SAT == 11 && D3D12_BLEND_INV_BLEND_FACTOR == 15, "blend numbers");
static_assert(D3D12_BLEND_OP_MAX == 5 && D3D12_STENCIL_OP_DECR == 8, "operation numbers");
static_assert(D3D12_FILL_MODE_SOLID == 3 && D3D12_CULL_MODE_BACK == 3, "raster numbers");
static_assert(D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE == 3 && D3D12_COMPARISON_FUNC_ALWAYS == 8, "other numbers");
// The shared depth constants are plain numbers, so a mismatch with DXGI would otherwise surface as
// a refused view or pipeline at run time.
static_assert(uint32_t(DXGI_FORMAT_D32_FLOAT_S8X24_UINT) == uint32_t(DepthViewFormat) &&
                  uint32_t(DXGI_FORMAT_R32G8X24_TYPELESS) == uint32_t(DepthTypelessFormat) &&
                  uint32_t(DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS) == uint32_t(DepthShaderFormat),
              "the depth family");

// One input element per fed attribute, in rising order.
uint32_t InputLayout(const PsoKey& key, D3D12_INPUT_ELEMENT_DESC (&elements)[16]) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    // Skipped registers leave no gap in the array, but keep their number as semantic index:
    // usedRegisters 0b1001 gives elements[0] for ATTR0 and elements[1] for ATTR3, count 2.
    if (!(key.usedRegisters & (1u << i))) continue;
    // Unpacks what BuildBlendState packed: format in the low 8 bits, buffer slot in the next 8,
    // byte offset in the top 16. 0x000C0102 is format 2, slot 1, offset 12. Change both places
    // together.
    const uint32_t word = key.vertexFormats[i];
    D3D12_INPUT_ELEMENT_DESC& e = elements[count++];
    e = {};
    e.SemanticName = "ATTR";
    e.SemanticIndex = i;
    e.Format = DXGI_FORMAT(word & 0xFF);
    e.InputSlot = (word >> 8) & 0xFF;
    e.AlignedByteOffset = word >> 16;
    e.InputSlotClass = D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA;
  }
  return count;
}

}  // namespace

// Sets neither the input layout nor the geometry stage; CreatePipeline adds those. The description
// must come in zeroed, since fields not set here keep what they hold. It points into the blobs'
// memory, so the blobs must live until the pipeline is created.
void BuildPipelineDesc(ID3D12RootSignature* root, const PsoKey& key, ID3DBlob* vertex, ID3DBlob* pixel,
                       D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) {
  const PipelineValues v = PipelineValuesFor(key);
  desc.pRootSignature = root;
  if (vertex) desc.VS = {vertex->GetBufferPointer(), vertex->GetBufferSize()};
  if (pixel) desc.PS = {pixel->GetBufferPointer(), pixel->GetBufferSize()};
  // IndependentBlendEnable stays FALSE in the zeroed description, so entry 0 speaks for every
  // render target.
  D3D12_RENDER_TARGET_BLEND_DESC& blend = desc.BlendState.RenderTarget[0];
  blend.BlendEnable = v.blendEnable;
  blend.SrcBlend = D3D12_BLEND(v.sourceBlend);
  blend.DestBlend = D3D12_BLEND(v.destinationBlend);
  blend.BlendOp = D3D12_BLEND_OP(v.blendOp);
  blend.SrcBlendAlpha = D3D12_BLEND(v.sourceBlendAlpha);
  blend.DestBlendAlpha = D3D12_BLEND(v.destinationBlendAlpha);
  blend.BlendOpAlpha = D3D12_BLEND_OP(v.blendOpAlpha);
  blend.LogicOp = D3D12_LOGIC_OP_NOOP;
  blend.RenderTargetWriteMask = UINT8(v.writeMask);
  // A zero mask would discard all samples and nothing would be drawn.
  desc.SampleMask = 0xFFFFFFFFu;
  D3D12_RASTERIZER_DESC& raster = desc.RasterizerState;
  raster.FillMode = D3D12_FILL_MODE(v.fillMode);
  raster.CullMode = D3D12_CULL_MODE(v.cullMode);
  raster.FrontCounterClockwise = v.frontCounterClockwise;
  raster.DepthBias = v.depthBias;
  raster.SlopeScaledDepthBias = v.slopeScaledDepthBias;
  // Zero would mean FALSE here and turn off clipping against the near and far planes.
  raster.DepthClipEnable = TRUE;
  D3D12_DEPTH_STENCIL_DESC& depth = desc.DepthStencilState;
  depth.DepthEnable = v.depthEnable;
  depth.DepthWriteMask = D3D12_DEPTH_WRITE_MASK(v.depthWriteMask);
  depth.DepthFunc = D3D12_COMPARISON_FUNC(v.depthFunc);
  depth.StencilEnable = v.stencilEnable;
  depth.StencilReadMask = UINT8(v.stencilReadMask);
  depth.StencilWriteMask = UINT8(v.stencilWriteMask);
  // The key carries one set of stencil operations, so front and back faces get the same.
  for (D3D12_DEPTH_STENCILOP_DESC* face : {&depth.FrontFace, &depth.BackFace}) {
    face->StencilFailOp = D3D12_STENCIL_OP(v.stencilFailOp);
    face->StencilDepthFailOp = D3D12_STENCIL_OP(v.stencilDepthFailOp);
    face->StencilPassOp = D3D12_STENCIL_OP(v.stencilPassOp);
    face->StencilFunc = D3D12_COMPARISON_FUNC(v.stencilFunc);
  }
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE(v.topologyType);
  desc.NumRenderTargets = v.renderTargets;
  desc.RTVFormats[0] = DXGI_FORMAT(v.renderTargetFormat);
  desc.DSVFormat = DXGI_FORMAT(v.depthFormat);
  desc.SampleDesc.Count = 1;
}

// Fills the whole key, not just blending. The targets are read from boundColour_ and boundDepth_,
// so they must be bound before this is called.
void D3D12Backend::BuildBlendState(const DrawState& state, const VertexInput& input, uint64_t vertexKey,
                                   uint64_t pixelKey, PsoKey& out) const {
  // Clears padding bytes too, so equal states give byte-equal keys.
  std::memset(&out, 0, sizeof out);
  out.vertexShaderHash = vertexKey;
  out.pixelShaderHash = pixelKey;
  out.usedRegisters = input.usedRegisters;
  for (uint32_t i = 0; i < 16; ++i) {
    // Entries of unused registers stay zero; leftover element data there would split one pipeline
    // into several keys.
    if (!(input.usedRegisters & (1u << i))) continue;
    const VertexInput::Element& e = input.elements[i];
    out.vertexFormats[i] = uint32_t(e.format) | uint32_t(e.buffer) << 8 | uint32_t(e.offset) << 16;
  }
  out.topologyClass = input.topology;
  out.hasColorTarget = boundColour_ != nullptr;
  out.hasDepthTarget = boundDepth_ != nullptr;
  out.colorTargetFormat = boundColour_ ? boundColour_->format : 0;
  TranslateBlend(state, out);
  // Without a depth target this translation is skipped, so depth settings that cannot matter do
  // not make new keys.
  if (out.hasDepthTarget) TranslateDepthStencil(state, input, boundDepth_, out);
  TranslateRaster(state, input, out);
}

// Runs on a worker or on the calling thread, so it leaves pipelines_ alone and hands the result
// back. Null means the device refused the description.
ComRef<ID3D12PipelineState> D3D12Backend::CreatePipeline(const PsoKey& key, ID3DBlob* vertex, ID3DBlob* pixel,
                                                         ID3DBlob* geometry) {
  D3D12_INPUT_ELEMENT_DESC elements[16];
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  BuildPipelineDesc(root_.Get(), key, vertex, pixel, desc);
  // The description keeps a pointer to this local array, which therefore has to outlive the create
  // call below.
  desc.InputLayout = {elements, InputLayout(key, elements)};
  // What the geometry shader emits is drawn filled and from both sides, whatever fill and cull
  // mode the key asked for.
  if (geometry) {
    desc.GS = {geometry->GetBufferPointer(), geometry->GetBufferSize()};
    desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    desc.RasterizerState.FrontCounterClockwise = FALSE;
  }
  ComRef<ID3D12PipelineState> pipeline;
  NoteWorkOutsideHolds();  // never while guest memory is held
  if (FAILED(device_->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) {
    Log(LogError, "d3d12: pipeline creation failed");
    return nullptr;
  }
  return pipeline;
}

// The returned pointer is borrowed from pipelines_. Null means either that a worker is still
// building or that creation failed, so the caller must be able to do without a pipeline.
ID3D12PipelineState* D3D12Backend::EnsurePipeline(const PsoKey& key, ID3DBlob* vertex, ID3DBlob* pixel,
                                                  bool asyncAllowed) {
  const uint64_t hash = HashPsoKey(key);
  auto found = pipelines_.find(hash);
  // A stored null is a hit as well: a pipeline that failed for good is not tried again on each
  // draw.
  if (found != pipelines_.end()) return found->second.Get();

  // Shaders from the disk cache are tried here, where a refusal is seen.
  const bool fromDisk = fromDisk_.count(key.vertexShaderHash) || fromDisk_.count(key.pixelShaderHash);
  // Topology class 0 stays off the workers because it needs a geometry shader and the job passes
  // none.
  if (asyncAllowed && key.topologyClass != 0 && UseAsync() && !fromDisk &&
      (fresh_.count(key.vertexShaderHash) || fresh_.count(key.pixelShaderHash))) {
    // The insert succeeds for the first request alone, so further draws with this key do not post
    // the same job twice.
    if (pending_.insert(hash).second) {
      // The job can outlive this call, so it copies the key and holds its own references to the
      // blobs.
      PostJob([this, hash, key, vs = ComRef<ID3DBlob>(vertex), ps = ComRef<ID3DBlob>(pixel)] {
        Finished entry;
        entry.key = hash;
        entry.isPipeline = 1;
        entry.pipeline = CreatePipeline(key, vs.Get(), ps.Get(), nullptr);
        // Locked after the build, so a slow compile does not block others that need finished_.
        std::lock_guard<std::mutex> lock(poolMutex_);
        finished_.push_back(std::move(entry));
        finishedFlag_.exchange(1);
      });
    }
    if (workers_.empty()) DrainFinished();  // the job ran at once
    // Searched again because draining may have added the entry; the iterator from above still says
    // "not found".
    found = pipelines_.find(hash);
    return found != pipelines_.end() ? found->second.Get() : nullptr;
  }

  ID3DBlob* geometry = nullptr;
  uint64_t geometryKey = 0;
  // Compile also fills geometryKey, which the refusal check below needs to tell whether this
  // shader came from disk.
  if (key.topologyClass == 0) {
    const std::string text = key.spriteChoice ? SpriteSizeHlsl() : PointSpriteGeometryShader();
    geometry = Compile(text, "main", "gs_5_0", geometryKey, false);
  }
  ++Perf().pipelines;
  const int64_t start = NowNs();
  ComRef<ID3D12PipelineState> pipeline = CreatePipeline(key, vertex, pixel, geometry);
  stats_.pipelineMs += ElapsedMs(start);
  ++stats_.pipelines;
  if (!pipeline && (fromDisk || (geometry && fromDisk_.count(geometryKey)))) {
    // Bytes from the disk cache that the device refused: the files go and
    // the shaders are compiled again at their next use, which also retries
    // this pipeline.
    DropDiskShader(key.vertexShaderHash);
    DropDiskShader(key.pixelShaderHash);
    if (geometry) DropDiskShader(geometryKey);
    return nullptr;
  }
  // Reached with a null pipeline too when no disk shader was involved; storing it is what makes
  // the failure stick.
  return (pipelines_[hash] = pipeline).Get();
}

}  // namespace gpu
