#pragma once
// A 16 x 16 render target of any format outside the renderer's target
// cache, with a render-target view in a heap of the test's own, for passes
// drawn into formats the guest never uses.
#include "gpu/d3d12/d3d12_backend.h"

namespace gpu::test {

struct OwnTarget {
  gpu::D3D12Backend::TargetRecord record;
  gpu::ComRef<ID3D12DescriptorHeap> heap;
  D3D12_CPU_DESCRIPTOR_HANDLE view = {};

  // False when the heap or the texture cannot be made.
  bool Make(ID3D12Device* device, DXGI_FORMAT format) {
    D3D12_DESCRIPTOR_HEAP_DESC heapDesc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    if (FAILED(device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(&heap)))) return false;
    D3D12_HEAP_PROPERTIES heapType = {};
    heapType.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = desc.Height = 16;
    desc.DepthOrArraySize = desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    if (FAILED(device->CreateCommittedResource(&heapType, D3D12_HEAP_FLAG_NONE, &desc,
                                               D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
                                               IID_PPV_ARGS(&record.resource))))
      return false;
    record.state = D3D12_RESOURCE_STATE_RENDER_TARGET;
    record.hostWidth = record.hostHeight = 16;
    view = heap->GetCPUDescriptorHandleForHeapStart();
    device->CreateRenderTargetView(record.resource.Get(), nullptr, view);
    return true;
  }
};

}  // namespace gpu::test
