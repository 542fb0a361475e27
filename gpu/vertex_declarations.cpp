/*
 * Turns a token list or an FVF code into per-register stream, offset and type, and per-stream
 * strides. Both parsers keep a running byte offset, advanced by DeclarationElementSize after each
 * element, so the order in which elements are met fixes their offsets. The token parser also
 * tracks a current stream; the FVF parser puts everything in stream 0.
 */
#include "gpu/vertex_declarations.h"

#include <algorithm>
#include <cstring>

namespace gpu {
namespace {

constexpr uint32_t EndToken = 0xFFFFFFFF;
constexpr uint32_t TypeNone = 2;
constexpr uint32_t TypeFloat1 = 0x12, TypeFloat2 = 0x22, TypeFloat3 = 0x32, TypeFloat4 = 0x42;
constexpr uint32_t TypeColour = 0x40;

}  // namespace

uint32_t DeclarationElementSize(uint32_t type) {
  // The general rule would give 7 * 4 = 28 bytes here. Otherwise the low nibble picks the
  // component and the high one the count: 0x35 takes 2 * 3 = 6.
  if (type == 0x72) return 12;
  const uint32_t component = type & 0xF, count = type >> 4;
  switch (component) {
    case 0: case 6: return 4;
    case 1: case 5: return 2 * count;
    case 4: return count;
    default: return 4 * count;
  }
}

void ParseVertexShaderDeclaration(VertexShader& shader) {
  std::fill(std::begin(shader.streamStrides), std::end(shader.streamStrides), 0u);
  const std::vector<uint32_t>& tokens = shader.declarationTokens;
  uint32_t s = 0, a = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const uint32_t t = tokens[i];
    if (t == EndToken) break;
    const uint32_t kind = t >> 29;
    if (kind == 4) {
      const uint32_t n = (t >> 25) & 0xF;
      size_t consumed = 0;
      // The bound requires a constant's fourth word to exist: with n = 2 and 8 tokens from i = 0,
      // j = 1 fails as 8 < 8 is false.
      for (uint32_t j = 0; j < n && i + 4 * j + 4 < tokens.size(); ++j) {
        ConstantLoad load;
        load.reg = (t & 0xFF) + j;
        std::memcpy(load.value, &tokens[i + 4 * j + 1], 16);
        shader.constantLoads.push_back(load);
        consumed = 4 * (j + 1);
      }
      i += consumed;
    } else if (kind == 2 && (t & (1u << 28))) {
      // Skips leave a gap, counted in bytes with bit 27 set, else in 4-byte words.
      a += ((t >> 16) & 0xFF) * ((t & (1u << 27)) ? 1 : 4);
    } else if (kind == 2) {
      const uint32_t type = (t >> 16) & 0xFF;
      if (type == TypeNone) continue;
      shader.elements[t & 0xF] = {int32_t(s), a, type};
      a += DeclarationElementSize(type);
    } else if (kind == 1 && !(t & (1u << 28))) {
      shader.streamStrides[s] = std::max(shader.streamStrides[s], a);
      s = t & 0xF;
      // Returning to an earlier stream continues after its furthest element.
      a = shader.streamStrides[s];
    }
  }
  // The last stream has no later selector to store its stride.
  shader.streamStrides[s] = std::max(shader.streamStrides[s], a);
}

void DeclarationFromFvf(uint32_t fvf, VertexShader& layout) {
  std::fill(std::begin(layout.elements), std::end(layout.elements), VertexElement{});
  std::fill(std::begin(layout.streamStrides), std::end(layout.streamStrides), 0u);
  uint32_t a = 0;
  // Calls must follow vertex memory order: 0x142 puts position at 0, colour at 12, coordinates at
  // 16, stride 24.
  auto put = [&](uint32_t reg, uint32_t type) {
    layout.elements[reg] = {0, a, type};
    a += DeclarationElementSize(type);
  };
  const uint32_t position = fvf & 0xE;
  if (position == 0x2) {
    put(0, TypeFloat3);
  } else if (position == 0x4) {
    put(0, TypeFloat4);
  } else if (position >= 0x6 && position <= 0xC) {
    static constexpr uint32_t weights[] = {TypeFloat1, TypeFloat2, TypeFloat3, TypeFloat4};
    put(0, TypeFloat3);
    put(1, weights[(position - 0x6) / 2]);
  }
  if (fvf & 0x10) put(2, TypeFloat3);
  if (fvf & 0x20) put(6, TypeFloat1);
  if (fvf & 0x40) put(3, TypeColour);
  if (fvf & 0x80) put(4, TypeColour);
  const uint32_t sets = std::min((fvf >> 8) & 0xF, 4u);
  static constexpr uint32_t coordinates[] = {TypeFloat2, TypeFloat3, TypeFloat4, TypeFloat1};
  // Two bits per set, from bit 16, choose the size; code 0 means two floats.
  for (uint32_t i = 0; i < sets; ++i) put(9 + i, coordinates[(fvf >> (16 + 2 * i)) & 3]);
  layout.streamStrides[0] = a;
}

}  // namespace gpu
