#pragma once
// The fixed-function vertex state that changes the generated vertex shader,
// and nothing else: two draws with equal keys get the same text.
#include <cstdint>

namespace gpu {

struct DrawState;

struct FixedFunctionKey {
  // Bit 0 lighting, 1 specular, 2 local viewer, 3 normalize normals; material
  // sources (2 bits each) of diffuse 8, specular 10, ambient 12, emissive 14.
  uint32_t lighting;
  // Two bits per light: 0 none, 1 point, 2 spot, 3 directional.
  uint32_t lightKinds;
  // Per stage: bits 0-1 coordinate index, 4-6 generation mode, 8-10 transform
  // count, 11 projected, 12-14 components the vertex supplies.
  uint32_t texStage[4];
};
static_assert(sizeof(FixedFunctionKey) == 24);

FixedFunctionKey& BuildFixedFunctionKey(FixedFunctionKey& key, const DrawState& state);

}  // namespace gpu
