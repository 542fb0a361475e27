#pragma once
// Host-side shader objects made from the game's shaders. Held by shared
// pointers in the draw state and in recorded batches; the shader generators
// read them.
#include <cstdint>
#include <vector>

namespace gpu {

// One vertex register of a parsed declaration or FVF layout.
struct VertexElement {
  int32_t stream = -1;  // 0-15, or -1 when the register is not declared
  uint32_t offset = 0;  // bytes from the start of a vertex of that stream
  uint32_t type = 0;    // element type: component type in bits 0-3, count in bits 4-7
};
static_assert(sizeof(VertexElement) == 12);

// A shader constant that a vertex declaration sets.
struct ConstantLoad {
  uint32_t reg = 0;
  float value[4] = {};
};

struct VertexShader {
  uint32_t handle = 0;
  std::vector<uint32_t> declarationTokens;
  std::vector<uint32_t> programWords;  // four words per instruction; empty = declaration only
  uint32_t programType = 0;
  uint64_t programHash = 0;  // Hash64 of programWords with bit 0 set; 0 until first use
  VertexElement elements[16];
  uint32_t streamStrides[16] = {};
  std::vector<ConstantLoad> constantLoads;
};

// The game's 240-byte register-combiner description, byte offsets of the
// words that the pixel-shader key copies.
struct PixelShader {
  uint32_t handle = 0;
  uint8_t definition[240] = {};

  static constexpr uint32_t AlphaInputs = 0;
  static constexpr uint32_t FinalInputs = 32;
  static constexpr uint32_t AlphaOutputs = 104;
  static constexpr uint32_t RgbInputs = 136;
  static constexpr uint32_t CompareMode = 168;
  static constexpr uint32_t RgbOutputs = 180;
  static constexpr uint32_t CombinerCount = 212;
  static constexpr uint32_t TextureModes = 216;
  static constexpr uint32_t DotMapping = 220;
  static constexpr uint32_t InputTexture = 224;
};

}  // namespace gpu
