/*
 * Asks DXGI for its first high-performance adapter and tests Direct3D 12 on it without creating a
 * device, because D3D12CreateDevice gets a null output pointer. A failed step leaves the answer at
 * 0, and each COM reference obtained is released before returning.
 */
#include "gpu/renderer_probe.h"

#include <d3d12.h>
#include <dxgi1_6.h>

namespace gpu {

uint32_t ProbeDefaultRenderer() {
  IDXGIFactory6* factory = nullptr;
  if (FAILED(CreateDXGIFactory2(0, __uuidof(IDXGIFactory6), reinterpret_cast<void**>(&factory)))) return 0;
  uint32_t kind = 0;
  IDXGIAdapter1* adapter = nullptr;
  if (SUCCEEDED(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, __uuidof(IDXGIAdapter1),
                                                    reinterpret_cast<void**>(&adapter)))) {
    DXGI_ADAPTER_DESC1 desc{};
    // A software adapter would run Direct3D 12, but far slower than 11.
    if (SUCCEEDED(adapter->GetDesc1(&desc)) && !(desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) &&
        SUCCEEDED(D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), nullptr)))
      kind = 1;
    adapter->Release();
  }
  factory->Release();
  return kind;
}

}  // namespace gpu
