#pragma once
// The pipeline key of a plain triangle draw into one B8G8R8A8 target with
// every channel written, for the renderer's tests and benchmark.
#include <cstdint>

#include "gpu/d3d12/pso_key.h"

namespace d3d12test {

inline gpu::PsoKey TriangleKey(uint64_t vertexKey, uint64_t pixelKey) {
  gpu::PsoKey key = {};
  key.vertexShaderHash = vertexKey;
  key.pixelShaderHash = pixelKey;
  key.topologyClass = 2;
  key.hasColorTarget = 1;
  key.colorTargetFormat = 87;
  key.colorWriteMask = 15;
  key.fillMode = 0x1B02;
  return key;
}

}  // namespace d3d12test
