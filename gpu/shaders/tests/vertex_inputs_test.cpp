/*
 * Checks the input structs and the opening of main that EmitVertexInputs writes. One argument has
 * a bit for each attribute the draw feeds, the other four bits of conversion kind per attribute.
 * Without conversions main takes VIn directly; with one, main takes VRaw and fills a VIn from it,
 * so the code after it reads i.vN either way.
 */
#include <gtest/gtest.h>

#include "gpu/shaders/vertex_inputs.h"

namespace gpu {
namespace {

TEST(VertexInputs, WithoutConversions) {
  EXPECT_EQ("struct VIn {\n    float4 v0 : ATTR0;\n};\nVOut main(VIn i) {\n", EmitVertexInputs(1, 0));
  // With no attributes fed, the vertex id keeps the struct from being empty.
  EXPECT_EQ("struct VIn {\n    uint id : SV_VertexID;\n};\nVOut main(VIn i) {\n",
            EmitVertexInputs(0, 0));
  EXPECT_EQ("struct VIn {\n    float4 v3 : ATTR3;\n    float4 v15 : ATTR15;\n};\nVOut main(VIn i) {\n",
            EmitVertexInputs(0x8008, 0));
}

TEST(VertexInputs, PackedNormalBesideAPlainAttribute) {
  const uint64_t kinds = uint64_t{4} << 8;  // attribute 2 packed 11:11:10
  // Shifting left and then right as a signed number extends the sign of each field. A low field of
  // 0x400 becomes -1024, and -1024 / 1023 lies just below -1, which is why max is there.
  EXPECT_EQ(
      "struct VRaw {\n    float4 v0 : ATTR0;\n    uint v2 : ATTR2;\n};\n"
      "struct VIn {\n    float4 v0;\n    float4 v2;\n};\n"
      "float4 UnpackNp3(uint u) {\n"
      "    int3 v = int3(int(u << 21) >> 21, int(u << 10) >> 21, int(u) >> 22);\n"
      "    return float4(max(float3(v) / float3(1023, 1023, 511), -1), 1);\n"
      "}\n"
      "VOut main(VRaw ri) {\n    VIn i;\n    i.v0 = ri.v0;\n    i.v2 = UnpackNp3(ri.v2);\n",
      EmitVertexInputs(0x0005, kinds));
}

TEST(VertexInputs, ConversionKinds) {
  // Kind 5 moves the third component to w and sets z to 0. Kind 9 has no conversion and is copied
  // as it is.
  const struct {
    uint32_t kind;
    const char* raw;
    const char* line;
  } cases[] = {
      {0, "    float4 v1 : ATTR1;\n", "    i.v1 = ri.v1;\n"},
      {1, "    float4 v1 : ATTR1;\n", "    i.v1 = float4(ri.v1.xyz, 1);\n"},
      {2, "    int4 v1 : ATTR1;\n", "    i.v1 = float4(ri.v1);\n"},
      {3, "    int4 v1 : ATTR1;\n", "    i.v1 = float4(float3(ri.v1.xyz), 1);\n"},
      {4, "    uint v1 : ATTR1;\n", "    i.v1 = UnpackNp3(ri.v1);\n"},
      {5, "    float4 v1 : ATTR1;\n", "    i.v1 = float4(ri.v1.xy, 0, ri.v1.z);\n"},
      {9, "    float4 v1 : ATTR1;\n", "    i.v1 = ri.v1;\n"},
  };
  for (const auto& c : cases) {
    // Attribute 0 carries kind 1 so that the conversion form is taken.
    const std::string text = EmitVertexInputs(0x0003, 1 | uint64_t{c.kind} << 4);
    EXPECT_NE(std::string::npos, text.find(c.raw)) << c.kind;
    EXPECT_NE(std::string::npos, text.find(c.line)) << c.kind;
    // The unpack function is emitted just for kind 4, the one that calls it.
    EXPECT_EQ(c.kind == 4, text.find("UnpackNp3(uint u)") != std::string::npos) << c.kind;
  }
}

// Kinds of attributes the draw does not feed are ignored.
TEST(VertexInputs, UnfedAttributesAreNotDeclared) {
  // Attribute 1 has kind 4 but its mask bit is clear. Attribute 0 has kind 1, so the conversion
  // form is still taken.
  const std::string text = EmitVertexInputs(0x0001, uint64_t{4} << 4 | 1);
  EXPECT_EQ(std::string::npos, text.find("v1"));
  EXPECT_EQ(std::string::npos, text.find("UnpackNp3"));
}

}  // namespace
}  // namespace gpu
