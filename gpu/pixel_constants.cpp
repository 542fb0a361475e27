/*
 * Repacks pixel constants into the combiner factor words of the register mirror. Mapping words in
 * the bound shader's definition are read as 4-bit constant numbers, and a factor is rewritten only
 * when its number falls in the given range. The constants must already be stored in the state
 * before the call.
 */
#include "gpu/pixel_constants.h"

#include <algorithm>
#include <cstring>

#include "gpu/draw_state.h"

namespace gpu {
namespace {

// Words of the 240-byte definition that map constants to combiner factors.
constexpr uint32_t C0Mapping = 228, C1Mapping = 232, FinalMapping = 236;
constexpr uint32_t MethodFactor0 = 0x0A60, MethodFactor1 = 0x0A80;
constexpr uint32_t MethodFinal0 = 0x1E20, MethodFinal1 = 0x1E24;

uint32_t Channel(float c) {
  if (c > 1) return 255;
  // A NaN fails both comparisons and truncates from 0.5 to 0; 0.5 gives 128.
  return uint32_t(c > 0 ? c * 255.0f + 0.5f : 0.5f);
}

uint32_t Word(const PixelShader& shader, uint32_t offset) {
  uint32_t word;
  std::memcpy(&word, shader.definition + offset, 4);
  return word;
}

}  // namespace

uint32_t Float4ToColor(float x, float y, float z, float w) {
  return (Channel(x) << 16) | (Channel(y) << 8) | Channel(z) | (Channel(w) << 24);
}

void MapPixelConstants(DrawState& state, uint32_t first, uint32_t count) {
  if (!state.pixelShader) return;
  const PixelShader& shader = *state.pixelShader;
  // The 64-bit sum cannot wrap, and the cap at 8 makes nibbles 8 to 15 match nothing.
  const uint64_t end = std::min<uint64_t>(uint64_t(first) + count, 8);
  auto colour = [&](uint32_t k) {
    const float* c = state.pixelConstants[k];
    return Float4ToColor(c[0], c[1], c[2], c[3]);
  };
  const uint32_t c0 = Word(shader, C0Mapping), c1 = Word(shader, C1Mapping);
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t k0 = (c0 >> (4 * i)) & 0xF, k1 = (c1 >> (4 * i)) & 0xF;
    if (k0 >= first && k0 < end) state.kelvin[(MethodFactor0 + 4 * i) / 4] = colour(k0);
    if (k1 >= first && k1 < end) state.kelvin[(MethodFactor1 + 4 * i) / 4] = colour(k1);
  }
  const uint32_t final = Word(shader, FinalMapping);
  const uint32_t f0 = final & 0xF, f1 = (final >> 4) & 0xF;
  if (f0 >= first && f0 < end) state.kelvin[MethodFinal0 / 4] = colour(f0);
  if (f1 >= first && f1 < end) state.kelvin[MethodFinal1 / 4] = colour(f1);
}

}  // namespace gpu
