// The game's visibility tests: an occlusion query around each draw made while
// the game counts pixels, resolved into a read-back buffer at once, and the
// 16-byte guest report written once the fence has passed the submissions of
// all its queries; the ledger keeps the rules. Also the depth copy that
// stands in for a draw that copies one depth buffer into another through
// colour, and WaitIdle.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstdio>

#include "gpu/guest_memory.h"
#include "gpu/copy_rules.h"
#include "host/log.h"
#include "kernel/memory.h"

namespace gpu {

namespace {

const char* const DepthCopyHlsl =
    "\n"
    "Texture2D<float> img : register(t0);\n"
    "SamplerState ps : register(s1);\n"
    "struct O { float4 p : SV_Position; float2 uv : TEXCOORD0; };\n"
    "O vs(uint id : SV_VertexID) {\n"
    "    O o;\n"
    "    o.uv = float2((id << 1) & 2, id & 2);\n"
    "    o.p = float4(o.uv * float2(2, -2) + float2(-1, 1), 0, 1);\n"
    "    return o;\n"
    "}\n"
    "float psmain(O i) : SV_Depth { return img.SampleLevel(ps, i.uv, 0); }\n";

CountedLog noQueryLog;

}  // namespace

void D3D12Backend::WaitIdle() {
  Submit(true);
  RetireFrames();
}

void D3D12Backend::BeginVisibilityTest() { visibility_.Begin(); }

void D3D12Backend::EndVisibilityTest(uint32_t report) { visibility_.End(report); }

const D3D12Backend::QueryChunk* D3D12Backend::QueryChunkFor(uint32_t slot) {
  const size_t chunk = slot / QueryPoolStart;
  if (chunk < queryChunks_.size() && queryChunks_[chunk].values) return &queryChunks_[chunk];
  D3D12_QUERY_HEAP_DESC desc = {};
  desc.Type = D3D12_QUERY_HEAP_TYPE_OCCLUSION;
  desc.Count = QueryPoolStart;
  QueryChunk made;
  made.results =
      CreateBuffer(D3D12_HEAP_TYPE_READBACK, uint64_t(QueryPoolStart) * 8, D3D12_RESOURCE_STATE_COPY_DEST);
  void* mapped = nullptr;
  if (FAILED(device_->CreateQueryHeap(&desc, IID_PPV_ARGS(&made.heap))) || !made.results ||
      FAILED(made.results->Map(0, nullptr, &mapped)))
    return nullptr;
  made.values = static_cast<const uint64_t*>(mapped);
  if (queryChunks_.size() <= chunk) queryChunks_.resize(chunk + 1);
  queryChunks_[chunk] = made;
  if (queryFences_.size() < (chunk + 1) * QueryPoolStart) queryFences_.resize((chunk + 1) * QueryPoolStart, 0);
  return &queryChunks_[chunk];
}

uint32_t D3D12Backend::BeginOcclusionQuery(uint32_t zpassCountEnable) {
  if (!zpassCountEnable) return NoQuery;
  // A slot no test waits for; else the finished tests let theirs go, else the pool grows.
  uint32_t slot = visibility_.TakeQuery(false);
  if (slot == NoQuery) {
    RetireFrames();
    slot = visibility_.TakeQuery(true);
  }
  const QueryChunk* chunk = slot == NoQuery ? nullptr : QueryChunkFor(slot);
  if (!chunk) {
    GPU_COUNTED_LOG(noQueryLog, LogInfo, "d3d12: no occlusion query, the visibility test counts %s",
                    "the draw's whole target as visible");
    // Taken as covering its whole target rather than reported as hidden.
    visibility_.Missed(CountedTargetPixels());
    return NoQuery;
  }
  list_->BeginQuery(chunk->heap.Get(), D3D12_QUERY_TYPE_OCCLUSION, slot % QueryPoolStart);
  ++queriesIssued_;
  return slot;
}

// The guest pixels of the bound target, which a draw counts when its query
// cannot be read; the guest screen without one.
uint32_t D3D12Backend::CountedTargetPixels() const {
  const TargetRecord* counted = boundColour_ ? boundColour_ : boundDepth_;
  return counted ? counted->width * counted->height : guestWidth_ * guestHeight_;
}

void D3D12Backend::EndOcclusionQuery(uint32_t slot) {
  if (slot == NoQuery) return;
  const TargetRecord* counted = boundColour_ ? boundColour_ : boundDepth_;
  const QueryChunk& chunk = queryChunks_[slot / QueryPoolStart];
  const uint32_t index = slot % QueryPoolStart;
  list_->EndQuery(chunk.heap.Get(), D3D12_QUERY_TYPE_OCCLUSION, index);
  list_->ResolveQueryData(chunk.heap.Get(), D3D12_QUERY_TYPE_OCCLUSION, index, 1, chunk.results.Get(),
                          uint64_t(index) * 8);
  queryFences_[slot] = lastFence_ + 1;
  const double scale =
      counted ? vulkan::HostPixelFactor(counted->hostWidth, counted->hostHeight, counted->width, counted->height) : 1.0;
  visibility_.Counted(slot, float(scale), CountedTargetPixels());
}

void D3D12Backend::RetireFrames() {
  if (!fence_) return;
  auto write = [&](uint32_t report, uint32_t count, bool missed) {
    WriteVisibilityReport("d3d12", report, uint32_t(frameNumber_.load()), count, missed);
  };
  // A lost device finishes no query: the game would poll its reports for ever.
  if (IsDeviceLost()) return visibility_.RetireLost(write);
  const uint64_t done = fence_->GetCompletedValue();
  visibility_.Retire(
      [&](uint32_t slot, uint64_t& samples) {
        if (slot >= queryFences_.size() || done < queryFences_[slot]) return false;
        samples = queryChunks_[slot / QueryPoolStart].values[slot % QueryPoolStart];
        return true;
      },
      write);
}

ID3D12PipelineState* D3D12Backend::DepthCopyPipeline() {
  PassDescription pass;
  pass.text = DepthCopyHlsl;
  pass.depth = 1;
  return MakePassPipeline(pass);
}

bool D3D12Backend::CopyDepthInsteadOfDraw(const DrawState& state) {
  if (!state.target.header || !state.textures[0]) return false;
  texturedumper::TextureDesc desc;
  if (!DescribeGuestTexture(state.textures[0], desc) || desc.cube || desc.depth > 1 ||
      FindTextureFormat(desc.format).depth)
    return false;
  const SurfaceSize colourSize = GuestSurfaceSize(state.target);
  auto key = [&](uint32_t address, uint32_t width, uint32_t height) {
    return TargetKey(address, 1, width, height, guestWidth_, guestHeight_);
  };
  auto destination =
      targets_.find(key(kernel::PhysicalToVirtual(state.target.data), colourSize.width, colourSize.height));
  auto source = targets_.find(key(desc.data, desc.width, desc.height));
  if (destination == targets_.end() || source == targets_.end() || destination == source) return false;
  ID3D12PipelineState* pipeline = DepthCopyPipeline();
  if (!pipeline) return false;
  CopyDepth(source->second, destination->second, pipeline);
  return true;
}

void D3D12Backend::CopyDepth(TargetRecord& source, TargetRecord& destination, ID3D12PipelineState* pipeline) {
  if (capture_.file)
    std::fprintf(capture_.file, "%04u depth copy %08X to %08X\n", capture_.events++, source.dataAddress,
                 destination.dataAddress);
  Transition(source.resource.Get(), source.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  const PassTables tables = TakePassTables(1);
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT(DepthShaderFormat);
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MipLevels = 1;
  device_->CreateShaderResourceView(source.resource.Get(), &view, ViewHandle(tables.views));
  UploadAllocation constants;
  AllocUpload(constants, 256, 256);
  SetOutput(nullptr, &destination);
  DrawPass(pipeline, constants.gpu, tables);
  destination.drawnSinceReadBack = 1;
  boundColour_ = boundDepth_ = nullptr;
}

}  // namespace gpu
