#pragma once
// The prepared vertex input of one draw: what a host API needs to fetch the
// draw's vertices. Owned by the caller and reused from draw to draw.
#include <cstdint>
#include <vector>

namespace gpu {

struct DrawState;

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

// How the host fetches one element type: a DXGI format (0: it cannot), the
// conversion the vertex shader applies afterwards, and the bytes fetched.
struct VertexTypeInfo {
  uint8_t format = 0;
  uint8_t kind = 0;
  uint8_t size = 0;
};
VertexTypeInfo VertexElementTypeInfo(uint32_t type);

// Primitive types, as the guest numbers them.
enum : uint32_t {
  PrimitivePointList = 1, PrimitiveLineList, PrimitiveLineLoop, PrimitiveLineStrip, PrimitiveTriangleList,
  PrimitiveTriangleStrip, PrimitiveTriangleFan, PrimitiveQuadList, PrimitiveQuadStrip, PrimitivePolygon,
};

// Prepares a draw's vertex streams and indices for a host API: host copies
// of the guest's vertices (whole vertices, padded where the host needs it),
// or CPU-converted float4 vertices, and an index list where the host has no
// matching primitive; nothing of it points into guest memory, which is held
// only while it is read. False when nothing can be drawn, also when a stream or index of
// the draw lies outside guest memory (one counted log line; the draw is
// skipped). `indices` (count entries) may be null for a non-indexed draw.
bool PrepareVertexInput(const DrawState& state, uint32_t primitive, uint32_t first, uint32_t count,
                        const uint16_t* indices, VertexInput& out);

}  // namespace gpu
