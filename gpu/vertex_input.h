#pragma once
// The prepared vertex input of one draw: what a host API needs to fetch the
// draw's vertices. Owned by the caller and reused from draw to draw.
#include <cstdint>
#include <vector>

namespace gpu {

struct VertexInput {
  struct Element {
    uint8_t format = 0;   // DXGI format number
    uint8_t buffer = 0;   // index into buffers
    uint16_t offset = 0;  // bytes from the start of a vertex
  };
  struct Buffer {
    const void* data = nullptr;
    uint32_t size = 0;
    uint32_t stride = 0;
  };

  std::vector<float> converted;   // CPU-converted vertices, float4 per used register
  std::vector<uint32_t> indexList;
  uint16_t usedRegisters = 0;     // bit r: vertex register r is fed
  uint32_t vertexCount = 0;
  uint8_t topology = 2;           // 0 points, 1 lines, 2 triangles
  uint8_t strip = 0;
  uint8_t pretransformed = 0;     // FVF positions in screen space with a reciprocal w
  uint64_t conversionKinds = 0;   // 4 bits per register: the shader-side conversion
  Element elements[16];
  Buffer buffers[16];
  uint32_t bufferCount = 0;
  const void* indexData = nullptr;
  uint8_t indices16 = 0;
  uint32_t indexCount = 0;
  uint32_t drawCount = 0;
  int32_t baseVertex = 0;
  std::vector<uint8_t> bufferStorage[16];
};

}  // namespace gpu
