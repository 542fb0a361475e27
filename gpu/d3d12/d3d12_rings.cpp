// The per-frame allocators: the slot's share of shader-visible descriptors,
// the sampler tables, the slot's upload buffer; and the full-screen pass draw.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include "gpu/d3d12/frame_rings.h"
#include "gpu/perf_stats.h"
#include "host/log.h"

namespace gpu {

namespace {
constexpr uint64_t DefaultSamplerKey = 45335;
}  // namespace

uint32_t D3D12Backend::RefuseUploads = 0;

ComRef<ID3D12Resource> D3D12Backend::CreateBuffer(uint32_t heapType, uint64_t bytes, uint32_t state) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE(heapType);
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ComRef<ID3D12Resource> buffer;
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATES(state), nullptr,
                                              IID_PPV_ARGS(&buffer))))
    return nullptr;
  return buffer;
}

uint32_t D3D12Backend::AllocDescriptors(uint32_t n) {
  if (n > d3d12::DescriptorsPerSlot) n = d3d12::DescriptorsPerSlot;
  if (!d3d12::DescriptorsFit(Slot().descriptorsUsed, n)) {
    // Recorded commands still read this share: run them to the end first,
    // which retires the slot and empties the table cache.
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 4) Log(LogVerbose, "d3d12: descriptor share full within a frame; submitting early");
    Submit(true);
  }
  FrameSlot& slot = Slot();
  const uint32_t first = d3d12::DescriptorIndex(uint32_t(frameCounter_ % 3), slot.descriptorsUsed);
  slot.descriptorsUsed += n;
  return first;
}

D3D12_CPU_DESCRIPTOR_HANDLE D3D12Backend::ViewHandle(uint32_t index) const {
  D3D12_CPU_DESCRIPTOR_HANDLE handle = viewHeap_->GetCPUDescriptorHandleForHeapStart();
  handle.ptr += size_t(index) * viewIncrement_;
  return handle;
}

uint32_t D3D12Backend::DefaultSamplerTable() {
  auto found = samplerTables_.find(DefaultSamplerKey);
  if (found != samplerTables_.end()) return found->second;
  if (!d3d12::SamplerTableFits(samplerPosition_)) {
    // Tables of this frame and of frames in flight may still be read: wait
    // for all of them before the heap is written from 0 again.
    Submit(true);
    samplerTables_.clear();
    samplerPosition_ = 0;
  }
  const uint32_t start = samplerPosition_;
  samplerPosition_ += d3d12::SamplersPerTable;
  D3D12_CPU_DESCRIPTOR_HANDLE handle = samplerHeap_->GetCPUDescriptorHandleForHeapStart();
  for (uint32_t i = 0; i < d3d12::SamplersPerTable; ++i) {
    D3D12_SAMPLER_DESC desc = {};
    desc.Filter = i == 0 ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
    desc.AddressU = desc.AddressV = desc.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    desc.MaxLOD = D3D12_FLOAT32_MAX;
    D3D12_CPU_DESCRIPTOR_HANDLE at = handle;
    at.ptr += size_t(start + i) * samplerIncrement_;
    device_->CreateSampler(&desc, at);
  }
  samplerTables_[DefaultSamplerKey] = start;
  return start;
}

void D3D12Backend::AllocUpload(UploadAllocation& out, uint64_t size, uint64_t alignment) {
  out = UploadAllocation();
  if (RefuseUploads) {
    --RefuseUploads;
    return;
  }
  Perf().uploadBytes += size;
  FrameSlot& slot = Slot();
  uint64_t offset = 0;
  if (d3d12::PlaceUpload(slot.uploadUsed, size, alignment, d3d12::UploadBytesPerSlot, offset)) {
    slot.uploadUsed = offset + size;
    out = {slot.upload.Get(), offset, slot.mapped + offset, slot.upload->GetGPUVirtualAddress() + offset};
    return;
  }
  ++Perf().uploadOverflows;
  const uint64_t bytes = d3d12::DedicatedUploadSize(size);
  ComRef<ID3D12Resource> buffer = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, bytes, D3D12_RESOURCE_STATE_GENERIC_READ);
  void* mapped = nullptr;
  D3D12_RANGE none = {0, 0};
  if (!buffer || FAILED(buffer->Map(0, &none, &mapped))) {
    // The caller sees no CPU pointer and skips its upload.
    Log(LogError, "d3d12: no upload buffer of %llu bytes", static_cast<unsigned long long>(bytes));
    return;
  }
  slot.deferred.push_back(buffer);
  out = {buffer.Get(), 0, static_cast<uint8_t*>(mapped), buffer->GetGPUVirtualAddress()};
}

D3D12Backend::PassTables D3D12Backend::TakePassTables(uint32_t written) {
  PassTables tables;
  tables.samplers = DefaultSamplerTable();
  // The table is bound whole: every view it spans is taken here, and those
  // the pass does not write are null views. A view left unwritten, or one
  // past what was taken, is another pass's, and the device reads whatever
  // that pass put there (vkd3d ends the process on it within a few frames).
  tables.views = AllocDescriptors(d3d12::ViewsPerTable);  // a submit here leaves the sampler heap as it is
  D3D12_SHADER_RESOURCE_VIEW_DESC none = {};
  none.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  none.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  none.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  none.Texture2D.MipLevels = 1;
  for (uint32_t i = written; i < d3d12::ViewsPerTable; ++i)
    device_->CreateShaderResourceView(nullptr, &none, ViewHandle(tables.views + i));
  return tables;
}

void D3D12Backend::DrawPass(ID3D12PipelineState* pipeline, uint64_t constants, const PassTables& tables) {
  bound_ = BoundState();
  list_->SetPipelineState(pipeline);
  list_->SetGraphicsRootConstantBufferView(0, constants);
  list_->SetGraphicsRootConstantBufferView(1, constants);
  D3D12_GPU_DESCRIPTOR_HANDLE views = viewHeap_->GetGPUDescriptorHandleForHeapStart();
  views.ptr += uint64_t(tables.views) * viewIncrement_;
  list_->SetGraphicsRootDescriptorTable(2, views);
  D3D12_GPU_DESCRIPTOR_HANDLE samplers = samplerHeap_->GetGPUDescriptorHandleForHeapStart();
  samplers.ptr += uint64_t(tables.samplers) * samplerIncrement_;
  list_->SetGraphicsRootDescriptorTable(3, samplers);
  list_->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list_->DrawInstanced(3, 1, 0, 0);
}

void D3D12Backend::SetOutput(TargetRecord* colour, TargetRecord* depth) {
  output_ = OutputBinding();
  if (colour) {
    Transition(colour->resource.Get(), colour->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    output_.colour = RenderTargetView(colour->viewIndex);
    output_.hasColour = true;
  }
  if (depth) {
    Transition(depth->resource.Get(), depth->state, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    output_.depth = DepthStencilView(depth->viewIndex);
    output_.hasDepth = true;
  }
  const TargetRecord* size = colour ? colour : depth;
  if (size) {
    output_.viewport = {0.0f, 0.0f, float(size->hostWidth), float(size->hostHeight), 0.0f, 1.0f};
    output_.scissor = {0, 0, LONG(size->hostWidth), LONG(size->hostHeight)};
  }
  ApplyOutput();
}

void D3D12Backend::ApplyOutput() {
  if (!output_.hasColour && !output_.hasDepth) return;
  list_->OMSetRenderTargets(output_.hasColour ? 1 : 0, output_.hasColour ? &output_.colour : nullptr, FALSE,
                            output_.hasDepth ? &output_.depth : nullptr);
  list_->RSSetViewports(1, &output_.viewport);
  list_->RSSetScissorRects(1, &output_.scissor);
}

}  // namespace gpu
