/*
 * Packs the draw state that shapes the generated vertex shader into six 32-bit words. With
 * lighting off, all light words stay zero whatever the other light states hold, so such draws
 * share a key. The four texture words are filled for each draw, with the component count taken
 * from the vertex format.
 */
#include "gpu/shaders/fixed_function_key.h"

#include <cstring>

#include "gpu/draw_state.h"

namespace gpu {
namespace {

constexpr uint32_t RsLighting = 102;
constexpr uint32_t RsSpecular = 103;
constexpr uint32_t RsLocalViewer = 104;
constexpr uint32_t RsColorVertex = 105;
constexpr uint32_t RsSpecularSource = 110;
constexpr uint32_t RsDiffuseSource = 111;
constexpr uint32_t RsAmbientSource = 112;
constexpr uint32_t RsEmissiveSource = 113;
constexpr uint32_t RsNormalizeNormals = 142;
constexpr uint32_t TssTransformFlags = 21;
constexpr uint32_t TssTexCoordIndex = 28;

// Components that the vertex supplies for coordinate set i.
uint32_t ComponentCount(const DrawState& state, uint32_t i) {
  if (state.vertexShader && (state.vertexShaderHandle & 1)) {
    // A declaration-only vertex shader: coordinate sets are registers 9 to 12.
    const uint32_t type = state.vertexShader->elements[9 + i].type;
    uint32_t count;
    // Normally the high hex digit is the count: 0x42 gives 4. Type 0x16 would give 1 and types
    // from 0x50 up 5 or more, so both are set to 3.
    if (type == 0x16 || type >= 0x50) {
      count = 3;
    } else {
      count = type >> 4;
    }
    return count == 0 ? 2 : count;
  }
  static const uint32_t kFvfSizes[4] = {2, 3, 4, 1};
  return kFvfSizes[(state.vertexShaderHandle >> (16 + 2 * i)) & 3];
}

}  // namespace

FixedFunctionKey& BuildFixedFunctionKey(FixedFunctionKey& key, const DrawState& state) {
  // The fields below are built with |=, so they must start at zero.
  std::memset(&key, 0, sizeof(key));
  const uint32_t* rs = state.renderStates;
  if (rs[RsLighting] != 0) {
    key.lighting = 1;
    if (rs[RsSpecular]) key.lighting |= 2;
    if (rs[RsLocalViewer]) key.lighting |= 4;
    if (rs[RsNormalizeNormals]) key.lighting |= 8;
    // Without vertex colors the four source fields stay 0, which the generator reads as the
    // material constant.
    if (rs[RsColorVertex]) {
      key.lighting |= (rs[RsDiffuseSource] & 3) << 8;
      key.lighting |= (rs[RsSpecularSource] & 3) << 10;
      key.lighting |= (rs[RsAmbientSource] & 3) << 12;
      key.lighting |= (rs[RsEmissiveSource] & 3) << 14;
    }
    for (uint32_t k = 0; k < 8; ++k) {
      if (!(state.lightEnableMask & (1u << k))) continue;
      uint32_t type;
      std::memcpy(&type, state.lights[k], 4);
      // Light 2 of type 3 sets bits 4 and 5, 0x30.
      key.lightKinds |= (type & 3) << (2 * k);
    }
  }
  for (uint32_t s = 0; s < 4; ++s) {
    const uint32_t index = state.stageStates[s][TssTexCoordIndex];
    const uint32_t transform = state.stageStates[s][TssTransformFlags];
    const uint32_t i = index & 3;
    uint32_t word = i;
    // Worked example: index 0x20001, transform 0x103 and two components give 1 + 0x20 + 0x300 +
    // 0x800 + 0x2000 = 0x2B21.
    word |= ((index >> 16) & 7) << 4;
    word |= (transform & 7) << 8;
    if (transform & 0x100) word |= 1u << 11;
    word |= ComponentCount(state, i) << 12;
    key.texStage[s] = word;
  }
  return key;
}

}  // namespace gpu
