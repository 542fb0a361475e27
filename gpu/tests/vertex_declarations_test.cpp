/*
 * Hand-built declaration token lists go through the parser, and the tests check what it leaves in
 * the shader: a register table of stream, offset and type, a byte stride per stream, and the
 * constant loads. Small constexpr builders pack the tokens, and Parse stores them in the shader
 * that also receives the results. The last test fills the same table from a packed FVF code
 * instead of tokens, so both routes share ExpectElement.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gpu/vertex_declarations.h"

namespace gpu {
namespace {

constexpr uint32_t End = 0xFFFFFFFF;
constexpr uint32_t Stream(uint32_t s) { return 0x20000000 | s; }
constexpr uint32_t Element(uint32_t reg, uint32_t type) { return 0x40000000 | (type << 16) | reg; }
// A skip has the same top three bits as an element token and is told apart by bit 28; bit 27 then
// makes the count bytes instead of dwords.
constexpr uint32_t SkipDwords(uint32_t n) { return 0x50000000 | (n << 16); }
constexpr uint32_t SkipBytes(uint32_t n) { return 0x58000000 | (n << 16); }
// The header is followed by n * 4 raw dwords, four floats for each register from reg upwards.
constexpr uint32_t Constants(uint32_t reg, uint32_t n) { return 0x80000000 | (n << 25) | reg; }

VertexShader Parse(std::vector<uint32_t> tokens) {
  VertexShader shader;
  shader.declarationTokens = std::move(tokens);
  ParseVertexShaderDeclaration(shader);
  return shader;
}

void ExpectElement(const VertexShader& s, uint32_t reg, int32_t stream, uint32_t offset, uint32_t type) {
  SCOPED_TRACE(reg);
  EXPECT_EQ(stream, s.elements[reg].stream);
  EXPECT_EQ(offset, s.elements[reg].offset);
  EXPECT_EQ(type, s.elements[reg].type);
}

TEST(VertexDeclarations, StreamsElementsAndStrides) {
  const VertexShader s = Parse({Stream(0), Element(0, 0x32), Element(3, 0x40), Stream(1), Element(9, 0x22), End});
  ExpectElement(s, 0, 0, 0, 0x32);
  ExpectElement(s, 3, 0, 12, 0x40);
  ExpectElement(s, 9, 1, 0, 0x22);
  // A register that no token names keeps stream -1, with offset and type 0.
  ExpectElement(s, 1, -1, 0, 0);
  EXPECT_EQ(16u, s.streamStrides[0]);
  EXPECT_EQ(8u, s.streamStrides[1]);

  // With no stream token, elements go to stream 0. Register 1 lands at 4 + 2 * 4 = 12, register 2
  // at 12 + 4 + 2 = 18, and the stride is 18 + 4 = 22.
  const VertexShader skips = Parse({Element(0, 0x12), SkipDwords(2), Element(1, 0x12), SkipBytes(2), Element(2, 0x12)});
  ExpectElement(skips, 1, 0, 12, 0x12);
  ExpectElement(skips, 2, 0, 18, 0x12);
  EXPECT_EQ(22u, skips.streamStrides[0]);  // no end token: the vector's end ends it

  // A stream selected again continues where it stopped.
  const VertexShader again = Parse({Stream(0), Element(0, 0x32), Stream(1), Element(1, 0x12), Stream(0),
                                    Element(2, 0x40), End});
  ExpectElement(again, 2, 0, 12, 0x40);
  EXPECT_EQ(16u, again.streamStrides[0]);

  // Type 2 (none) declares nothing and takes no room; 0x72 takes 12 bytes.
  const VertexShader none = Parse({Element(0, 0x02), Element(1, 0x72), Element(2, 0x11), End});
  ExpectElement(none, 0, -1, 0, 0);
  ExpectElement(none, 1, 0, 0, 0x72);
  ExpectElement(none, 2, 0, 12, 0x11);
  EXPECT_EQ(14u, none.streamStrides[0]);
}

TEST(VertexDeclarations, ElementSizes) {
  const uint32_t sizes[][2] = {{0x40, 4}, {0x16, 4}, {0x11, 2}, {0x31, 6}, {0x35, 6}, {0x14, 1},
                               {0x44, 4}, {0x12, 4}, {0x42, 16}, {0x72, 12}, {0x43, 16}};
  for (auto [type, size] : sizes) EXPECT_EQ(size, DeclarationElementSize(type)) << type;
}

TEST(VertexDeclarations, ConstantLoads) {
  std::vector<uint32_t> tokens = {Constants(10, 2)};
  for (uint32_t i = 0; i < 8; ++i) tokens.push_back(0x3F800000 + i);
  tokens.push_back(Element(0, 0x32));
  tokens.push_back(End);
  const VertexShader s = Parse(tokens);
  ASSERT_EQ(2u, s.constantLoads.size());
  EXPECT_EQ(10u, s.constantLoads[0].reg);
  EXPECT_EQ(11u, s.constantLoads[1].reg);
  EXPECT_EQ(1.0f, s.constantLoads[0].value[0]);
  ExpectElement(s, 0, 0, 0, 0x32);  // parsing goes on after the constants

  // Two registers need eight values but only six follow: register 10 takes the first four, and the
  // incomplete register 11 is dropped.
  const VertexShader cut = Parse({Constants(10, 2), 1, 2, 3, 4, 5, 6});
  ASSERT_EQ(1u, cut.constantLoads.size());
  EXPECT_EQ(10u, cut.constantLoads[0].reg);
}

TEST(VertexDeclarations, FvfLayouts) {
  struct Expected {
    uint32_t reg, offset, type;
  };
  struct Case {
    uint32_t fvf;
    std::vector<Expected> elements;
    uint32_t stride;
  };
  // For example, 0x152 holds position (12 bytes), normal (12), diffuse colour (4) and one
  // two-float texture coordinate (8), which gives the stride of 36.
  const Case cases[] = {
      {0x152, {{0, 0, 0x32}, {2, 12, 0x32}, {3, 24, 0x40}, {9, 28, 0x22}}, 36},
      {0x104, {{0, 0, 0x42}, {9, 16, 0x22}}, 24},
      {0x30102, {{0, 0, 0x32}, {9, 12, 0x12}}, 16},
      {0x00A, {{0, 0, 0x32}, {1, 12, 0x32}}, 24},
      {0x0E0, {{6, 0, 0x12}, {3, 4, 0x40}, {4, 8, 0x40}}, 12},
      {0xF02, {{0, 0, 0x32}, {9, 12, 0x22}, {10, 20, 0x22}, {11, 28, 0x22}, {12, 36, 0x22}}, 44},
      {0x00E, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fvf);
    VertexShader layout;
    // Leftovers from an earlier layout: the element in register 15 must be cleared, while the
    // constant load must survive.
    layout.elements[15] = {3, 4, 0x12};
    layout.constantLoads.push_back({});
    DeclarationFromFvf(c.fvf, layout);
    uint32_t declared = 0;
    for (const Expected& e : c.elements) {
      ExpectElement(layout, e.reg, 0, e.offset, e.type);
      declared |= 1u << e.reg;
    }
    for (uint32_t r = 0; r < 16; ++r)
      if (!(declared & (1u << r))) ExpectElement(layout, r, -1, 0, 0);
    EXPECT_EQ(c.stride, layout.streamStrides[0]);
    EXPECT_EQ(1u, layout.constantLoads.size());
  }
}

}  // namespace
}  // namespace gpu
