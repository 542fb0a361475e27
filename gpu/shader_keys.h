#pragma once
// How a draw's shaders are named: the vertex-shader key and its hash, the
// pixel-shader key, and the vertex-shader text of a draw.
#include <cstdint>
#include <string>

#include "gpu/shaders/fixed_function_key.h"

namespace gpu {

struct DrawState;
struct VertexInput;

struct VertexShaderKey {
  uint8_t isProgram;    // the draw runs a vertex program
  uint8_t screenSpace;  // at most 6 vertices, not points, no depth test
  uint8_t worldSpace;   // fixed function with untransformed positions
  uint8_t pointSprite;  // a program drawing points with point sprites on
  FixedFunctionKey fixedFunction;  // fixed-function draws only; zero for programs
  uint64_t vertexShaderHash;       // filled by the renderer
  uint64_t pixelShaderHash;        // filled by the renderer
};
static_assert(sizeof(VertexShaderKey) == 48);

// What the renderer bound to one texture stage of the draw.
struct TextureStageInfo {
  uint8_t kind;        // 0 none, 1 2D, 2 volume, 3 cube
  uint8_t linear;      // coordinates in texels
  uint8_t depthClass;  // shadow stage: 1 24-bit depth, 2 16-bit depth
  uint8_t flags;       // 4: fetch through spreadtap; 8: a host render target
};
static_assert(sizeof(TextureStageInfo) == 4);

// Hashed whole: every byte not written stays zero.
struct PixelShaderKey {
  struct Stage {
    uint32_t colorOp, colorArg1, colorArg2, colorArg0;
    uint32_t alphaOp, alphaArg1, alphaArg2, alphaArg0;
    uint32_t resultArg;
  };
  uint32_t hasProgram;
  uint32_t combinerCount;
  uint32_t rgbInputs[8];
  uint32_t rgbOutputs[8];
  uint32_t alphaInputs[8];
  uint32_t alphaOutputs[8];
  uint32_t finalInputsABCD;
  uint32_t finalInputsEFG;
  uint32_t textureModes;
  uint32_t dotMapping;
  uint32_t inputTexture;
  uint32_t compareMode;
  Stage stages[4];
  TextureStageInfo stageInfo[4];
  uint32_t alphaKillMask;
  uint32_t flatShading;
  uint32_t twoSidedLighting;
  uint32_t projectedMask;
  uint32_t screenSpacePass;
  uint32_t alphaTest;
};
static_assert(sizeof(PixelShaderKey) == 344);

void BuildVertexShaderKey(VertexShaderKey& key, const DrawState& state, const VertexInput& input,
                          uint32_t count);
uint64_t VertexProgramHash(const DrawState& state);
uint64_t VertexShaderKeyHash(const DrawState& state, const VertexInput& input,
                             const VertexShaderKey& key);
std::string GenerateVertexShader(const DrawState& state, const VertexInput& input,
                                 const VertexShaderKey& key);
void BuildPixelShaderKey(PixelShaderKey& key, const DrawState& state,
                         const TextureStageInfo stageInfo[4]);

}  // namespace gpu
