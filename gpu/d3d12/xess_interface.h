#pragma once
// The five functions of the XeSS library that the renderer calls, with the
// records it passes, as the library's D3D12 interface lays them out. The
// library itself is not part of this system: it is loaded from beside the
// executable when it is there (the tests bring a stand-in of their own).
#include <d3d12.h>

#include <cstdint>

namespace gpu::xess {

using Result = int32_t;  // negative: failure; positive: a warning
using Handle = void*;

struct Size2 {
  uint32_t x, y;
};
struct Coord {
  uint32_t x, y;
};
struct Version {
  uint16_t major, minor, patch, reserved;
};

// Quality settings and init flags.
enum : int32_t {
  UltraPerformance = 100,
  Performance = 101,
  Balanced = 102,
  Quality = 103,
  UltraQuality = 104,
  AntiAliasing = 106,
};
inline constexpr uint32_t InvertedDepth = 0x02, LdrInputColour = 0x40;

struct InitParams {
  Size2 outputResolution;
  int32_t qualitySetting;
  uint32_t initFlags;
  uint32_t creationNodeMask;
  uint32_t visibleNodeMask;
  ID3D12Heap* tempBufferHeap;
  uint64_t bufferHeapOffset;
  ID3D12Heap* tempTextureHeap;
  uint64_t textureHeapOffset;
  void* pipelineLibrary;  // ID3D12PipelineLibrary*, always null here
};

struct ExecuteParams {
  ID3D12Resource* colour;
  ID3D12Resource* velocity;
  ID3D12Resource* depth;
  ID3D12Resource* exposureScale;
  ID3D12Resource* responsiveMask;
  ID3D12Resource* output;
  float jitterX, jitterY;
  float exposure;
  uint32_t resetHistory;
  uint32_t inputWidth, inputHeight;
  Coord colourBase, velocityBase, depthBase, responsiveBase, reserved0, outputBase;
  ID3D12DescriptorHeap* descriptorHeap;
  uint32_t descriptorHeapOffset;
};

using CreateContextFn = Result (*)(ID3D12Device*, Handle*);
using InitFn = Result (*)(Handle, const InitParams*);
using ExecuteFn = Result (*)(Handle, ID3D12GraphicsCommandList*, const ExecuteParams*);
using DestroyContextFn = Result (*)(Handle);
using GetVersionFn = Result (*)(Version*);

}  // namespace gpu::xess
