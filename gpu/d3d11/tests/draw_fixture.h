#pragma once
// Guest data for draws driven straight through the backend interface: a
// vertex buffer of pretransformed vertices, a texture, and the draw state
// that draws them into a 640 x 480 target. Used by the draw tests and the bench.
#include <cstring>

#include "gpu/backend.h"
#include "kernel/memory.h"

namespace d3d11test {

constexpr uint32_t kColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
constexpr uint32_t kFront = 0x100000;  // physical address of the target's pixels
constexpr uint32_t kVertexHeader = 0x80600000;
constexpr uint32_t kVertexData = 0x00601000;  // physical
constexpr uint32_t kTextureHeader = 0x80610000;
constexpr uint32_t kTextureData = 0x00611000;

inline bool Near(uint32_t a, uint32_t b, int tolerance = 3) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

struct Vertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

inline void WriteGuest(uint32_t virtualAddress, const void* bytes, size_t size) {
  std::memcpy(kernel::GuestBase + virtualAddress, bytes, size);
}

inline void PutVertices(const Vertex* vertices, size_t count) {
  const uint32_t header[2] = {0x00000001, kVertexData};
  WriteGuest(kVertexHeader, header, sizeof header);
  WriteGuest(kernel::PhysicalToVirtual(kVertexData), vertices, count * sizeof(Vertex));
}

// A white quad from the top left corner to (right, bottom), coordinates 0..1.
inline void PutQuad(float right, float bottom = 480) {
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                          {right, 0, 0.5f, 1, 0xFFFFFFFF, 1, 0},
                          {right, bottom, 0.5f, 1, 0xFFFFFFFF, 1, 1},
                          {0, bottom, 0.5f, 1, 0xFFFFFFFF, 0, 1}};
  PutVertices(quad, 4);
}

inline void PutTexture(uint32_t format, uint32_t size, const void* texels, size_t bytes) {
  const uint32_t header[5] = {0x00040001, kTextureData, 0, format, size};
  WriteGuest(kTextureHeader, header, sizeof header);
  WriteGuest(kernel::PhysicalToVirtual(kTextureData), texels, bytes);
}

// A swizzled A8R8G8B8 texture of 2 x 2 (Morton order of 2 x 2 is row order).
constexpr uint32_t kSwizzled2x2 = 0x29 | (0x06 << 8) | (1 << 16) | (1 << 20) | (1 << 24);

// Pretransformed vertices with a colour and one coordinate pair, drawn into
// the 640 x 480 target with colour writes on and stage 0 taking the diffuse
// colour (or modulating the texture by it when `textured`).
// The 640 x 480 linear A8R8G8B8 target at kFront, with the header the tests' harness gives surfaces.
inline gpu::SurfaceRef Front() {
  gpu::SurfaceRef s;
  s.header = 0x80010000;
  s.data = kFront;
  s.format = 0x12 << 8;
  s.size = 639 | (479 << 12);
  return s;
}

inline gpu::DrawState& State(bool textured) {
  static gpu::DrawState state;
  state = gpu::DrawState();
  state.target = Front();
  state.viewport = {0, 0, 640, 480, 0, 1};
  state.depthScale = 16777215.0f;
  state.vertexShaderHandle = 0x004 | 0x040 | 0x100;  // XYZRHW, diffuse, one texture coordinate
  state.streams[0] = {kVertexHeader, sizeof(Vertex)};
  gpu::MarkRegisterWrite(state, 0x358, 0x01010101);  // colour write mask
  uint32_t* stage = state.stageStates[0];
  stage[12] = textured ? 4 : 2;  // modulate, or select arg 1
  stage[14] = textured ? 2 : 0;  // texture, or diffuse
  stage[15] = 0;
  stage[16] = 2;
  stage[18] = 0;
  state.stageStates[1][12] = state.stageStates[1][16] = 1;  // disabled
  if (textured) state.textures[0] = kTextureHeader;
  return state;
}

}  // namespace d3d11test
