/*
 * Pins down what the shader generators share: the declaration block, the text formatter, the
 * replaceable hooks and the layout of the draw constant buffer. The declaration text takes its
 * extra fields from whichever hooks are active, so the tests compare it under the default hooks
 * and under a marked set. ReversedDepth and CurrentShaderHooks are globals that change the
 * generated text, so a test that sets one puts it back before its checks. The layout test compiles
 * a real pixel shader and compares its buffer with the C++ struct.
 */
#include <gtest/gtest.h>

#include <string>

#include "gpu/shader_keys.h"
#include "gpu/shaders/draw_constants.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/tests/hlsl_oracle.h"

namespace gpu {
namespace {

TEST(SharedDeclarations, FixedHeadHookFieldsAndTail) {
  const std::string text = EmitVertexOutputAndConstants();
  // A wrong length ends the test here, before the fixed offsets below give a string of confusing
  // failures.
  ASSERT_EQ(748u, text.size());
  EXPECT_EQ(0u, text.find("\nstruct VOut {\n    float4 pos : SV_Position;\n"));
  EXPECT_EQ(558u, text.find("    float4 ext;\n"));
  // The ext line is 16 characters long, so spread has to follow it directly at 574.
  EXPECT_EQ(558u + 16, text.find("    float4 spread[4];\n"));
  EXPECT_EQ(1u, [&] {
    size_t n = 0;
    // The first search wants the whole line, the later ones just its beginning, so a second VC
    // buffer of another array size is counted as well. Starting again at at + 1 keeps the loop
    // from finding the same place for ever.
    for (size_t at = text.find("cbuffer VC : register(b0) { float4 c[192]; };\n");
         at != std::string::npos; at = text.find("cbuffer VC", at + 1)) {
      ++n;
    }
    return n;
  }());
  EXPECT_EQ(std::string::npos, text.find("[maxvertexcount"));
  EXPECT_EQ("};\n", text.substr(text.size() - 3));
}

TEST(FormatString, CutsAt1023Characters) {
  // Of 1500 characters 1023 come back; the rest is dropped without a mark, so longer pieces of
  // shader text must not go through one call.
  const std::string long_text(1500, 'x');
  const std::string formatted = FormatString("%s", long_text.c_str());
  EXPECT_EQ(std::string(1023, 'x'), formatted);
  EXPECT_EQ("t3 = 7.5", FormatString("t%d = %.1f", 3, 7.5));
}

TEST(ShaderHooks, DefaultShadowFunctionFollowsReversedDepth) {
  // The shadow text depends on the flag at the moment of the call, so it is fetched once per
  // setting and the old value is restored for later tests.
  const uint8_t saved = ReversedDepth;
  ReversedDepth = 0;
  const std::string plain = ActiveShaderHooks().ShadowFunction();
  ReversedDepth = 1;
  const std::string reversed = ActiveShaderHooks().ShadowFunction();
  ReversedDepth = saved;
  // Plain depth is compared as z / mx and reversed depth as 1 - z / mx: with format 2, z = 65535
  // gives 1 in the first and 0 in the second.
  EXPECT_NE(std::string::npos, plain.find("SampleCmpLevelZero(s, uv, clamp(z, 0, mx) / mx).xxxx;\n"));
  EXPECT_NE(std::string::npos,
            reversed.find("SampleCmpLevelZero(s, uv, 1 - clamp(z, 0, mx) / mx).xxxx;\n"));
  EXPECT_NE(std::string::npos, plain.find("    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"));
}

TEST(ShaderHooks, DefaultTexts) {
  const ShaderHooks& hooks = ActiveShaderHooks();
  const TextureStageInfo info{1, 0, 0, 4};
  EXPECT_EQ("    float4 ext;\n", hooks.ConstantFields());
  EXPECT_EQ("1", hooks.SpreadScale(info));
  EXPECT_EQ("", hooks.FetchExpression(info, 2, "tc2.xyz"));
  EXPECT_EQ("", hooks.StageText(info, 1));
  EXPECT_EQ("outc.rgb = saturate(outc.rgb);\n", hooks.PixelEpilogue());
}

// A title's hooks reach every generator through CurrentShaderHooks.
class MarkedHooks : public ShaderHooks {
 public:
  std::string ConstantFields() const override { return "    float4 marked;\n"; }
  std::string StageText(const TextureStageInfo&, unsigned stage) const override {
    // The stage number in the marker shows which stage asked for the text.
    return FormatString("// stage %u\n", stage);
  }
};

TEST(ShaderHooks, InstalledHooksAreReadAtEveryUse) {
  // The global holds a bare pointer, so the object must outlive the time it is installed.
  static const MarkedHooks marked;
  CurrentShaderHooks = &marked;
  const std::string declarations = EmitVertexOutputAndConstants();
  PixelShaderKey key{};
  key.hasProgram = 1;
  const std::string pixel = GeneratePixelShader(key);
  // Null brings the default hooks back. It has to happen before the last check, which expects the
  // ext field again, and before other tests generate text.
  CurrentShaderHooks = nullptr;
  EXPECT_NE(std::string::npos, declarations.find("    float4 marked;\n"));
  // An override replaces the default fields; it does not add to them.
  EXPECT_EQ(std::string::npos, declarations.find("    float4 ext;\n"));
  EXPECT_NE(std::string::npos, pixel.find("// stage 3\n"));
  EXPECT_NE(std::string::npos, EmitVertexOutputAndConstants().find("    float4 ext;\n"));
}

// The DC buffer as the compiler lays it out must be the C++ image byte for byte.
TEST(DrawConstantsLayout, MatchesCompiledBuffer) {
  SKIP_WITHOUT_ORACLE();
  PixelShaderKey key{};
  const oracle::Result compiled =
      oracle::Compile(GeneratePixelShader(key), oracle::Stage::Pixel, true, true);
  // There is no usable disassembly to read a layout from after a failed compile.
  ASSERT_TRUE(compiled.ok) << compiled.log;
  const auto layout = oracle::DcLayout(compiled.disassembly);
  struct Field {
    const char* name;
    size_t offset;
    bool matrix;
  };
  // The offsets come from offsetof, so moving a field in the struct alone, or in the generated
  // buffer alone, fails here.
  const Field fields[] = {
      {"surf", offsetof(DrawConstants, surf), false},
      {"fogp", offsetof(DrawConstants, fogp), false},
      {"fogcolor", offsetof(DrawConstants, fogcolor), false},
      {"misc", offsetof(DrawConstants, misc), false},
      {"pc", offsetof(DrawConstants, pc), false},
      {"tfactor", offsetof(DrawConstants, tfactor), false},
      {"texsize", offsetof(DrawConstants, texsize), false},
      {"bumpmat", offsetof(DrawConstants, bumpmat), false},
      {"bumplum", offsetof(DrawConstants, bumplum), false},
      {"wvp", offsetof(DrawConstants, wvp), true},
      {"ext", offsetof(DrawConstants, ext), false},
      {"spread", offsetof(DrawConstants, spread), false},
      {"wv", offsetof(DrawConstants, wv), true},
      {"wvn", offsetof(DrawConstants, wvn), true},
      {"tm", offsetof(DrawConstants, tm), true},
      {"mat", offsetof(DrawConstants, mat), false},
      {"amb", offsetof(DrawConstants, amb), false},
      {"lt", offsetof(DrawConstants, lt), false},
      {"rtshift", offsetof(DrawConstants, rtshift), false},
      {"zparams", offsetof(DrawConstants, zparams), false},
  };
  // The loop below looks up just the names in this table. Comparing the counts also catches a
  // shader field that the table lacks, so a new field goes into the struct, the shader text and
  // this list.
  EXPECT_EQ(std::size(fields), layout.size());
  for (const Field& field : fields) {
    const auto it = layout.find(field.name);
    // The iterator is dereferenced next, so a missing name must stop the test.
    ASSERT_NE(layout.end(), it) << field.name;
    EXPECT_EQ(field.offset, it->second.offset) << field.name;
    // Four 16-byte registers per matrix: the packing the columns rely on.
    EXPECT_EQ(field.matrix ? 16u : 0u, it->second.matrixStride) << field.name;
  }
}

}  // namespace
}  // namespace gpu
