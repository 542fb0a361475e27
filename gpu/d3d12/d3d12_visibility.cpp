// The game's visibility tests: an occlusion query around each draw made while
// the game counts pixels, resolved into a read-back buffer at once, and the
// 16-byte guest report written once the fence has passed the test's
// submission. Also the depth copy that stands in for a draw that copies one
// depth buffer into another through colour, and WaitIdle.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstdio>
#include <cstring>

#include "gpu/guest_memory.h"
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

}  // namespace

void D3D12Backend::WaitIdle() {
  Submit(true);
  RetireFrames();
}

void D3D12Backend::BeginVisibilityTest() { visibility_.Begin(); }

void D3D12Backend::EndVisibilityTest(uint32_t report) { visibility_.End(report, lastFence_ + 1); }

uint32_t D3D12Backend::BeginOcclusionQuery(uint32_t zpassCountEnable) {
  if (!zpassCountEnable) return d3d12::NoQuery;
  if (!queryHeap_) {
    D3D12_QUERY_HEAP_DESC desc = {};
    desc.Type = D3D12_QUERY_HEAP_TYPE_OCCLUSION;
    desc.Count = d3d12::QueryCount;
    ComRef<ID3D12QueryHeap> heap;
    ComRef<ID3D12Resource> results =
        CreateBuffer(D3D12_HEAP_TYPE_READBACK, uint64_t(d3d12::QueryCount) * 8, D3D12_RESOURCE_STATE_COPY_DEST);
    void* mapped = nullptr;
    if (FAILED(device_->CreateQueryHeap(&desc, IID_PPV_ARGS(&heap))) || !results ||
        FAILED(results->Map(0, nullptr, &mapped))) {
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true))
        Log(LogVerbose, "d3d12: no occlusion queries; visibility tests count the whole target of a counted draw");
      CountWholeTarget();
      return d3d12::NoQuery;
    }
    queryHeap_ = heap;
    queryResults_ = results;
    queryValues_ = static_cast<const uint64_t*>(mapped);
  }
  uint32_t index = visibility_.NextIndex();
  if (index == d3d12::NoQuery) {
    RetireFrames();  // a finished test lets go of its indices
    index = visibility_.NextIndex();
  }
  if (index == d3d12::NoQuery) {
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 4)
      Log(LogVerbose, "d3d12: every occlusion query is held by a visibility test; the draw counts its whole target");
    CountWholeTarget();
    return d3d12::NoQuery;
  }
  list_->BeginQuery(queryHeap_.Get(), D3D12_QUERY_TYPE_OCCLUSION, index);
  return index;
}

void D3D12Backend::CountWholeTarget() {
  // Counting was asked for and no query can count: the draw is taken as
  // covering its whole target rather than reported as hidden.
  const TargetRecord* counted = boundColour_ ? boundColour_ : boundDepth_;
  visibility_.Uncounted(counted ? uint64_t(counted->width) * counted->height : 0);
}

void D3D12Backend::EndOcclusionQuery(uint32_t index) {
  if (index == d3d12::NoQuery) return;
  const TargetRecord* counted = boundColour_ ? boundColour_ : boundDepth_;
  list_->EndQuery(queryHeap_.Get(), D3D12_QUERY_TYPE_OCCLUSION, index);
  list_->ResolveQueryData(queryHeap_.Get(), D3D12_QUERY_TYPE_OCCLUSION, index, 1, queryResults_.Get(),
                          uint64_t(index) * 8);
  const float factor = counted ? d3d12::QueryFactor(counted->hostWidth, counted->hostHeight, counted->width,
                                                    counted->height, 1)
                               : 1.0f;
  visibility_.Counted(index, factor);
}

void D3D12Backend::RetireFrames() {
  if (!fence_) return;
  visibility_.Retire(
      fence_->GetCompletedValue(), [&](uint32_t index) { return queryValues_ ? queryValues_[index] : 0ull; },
      [&](uint32_t report, uint32_t count) {
        // The game polls the report: a wild address is skipped, never written.
        uint8_t* at = GuestWritableSpan(report, 16);
        if (!at) return;
        const uint32_t words[4] = {uint32_t(frameNumber_.load()), 0, count, 0};
        std::memcpy(at, words, sizeof words);
      });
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
    uint64_t k = TargetKey(address, 1);
    if (width != guestWidth_ || height != guestHeight_) k |= (uint64_t(width) << 34) | (uint64_t(height) << 48);
    return k;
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
