/*
 * Checks the motion vertex shader, which is made by editing the text of an existing vertex
 * program, and the pixel shader that turns its outputs into a motion vector. The vertex test
 * inspects the inserted pieces, then removes them again and expects the original program back.
 * Further cases damage one marker at a time and expect an empty string. The glslang compiles come
 * last in their tests, so the text checks also run where the oracle is unavailable.
 */
#include <gtest/gtest.h>

#include <string>

#include "gpu/shaders/motion_shaders.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/tests/goldens.h"
#include "gpu/shaders/tests/hlsl_oracle.h"
#include "gpu/shaders/tests/text_count.h"
#include "gpu/shaders/vertex_finishing.h"

namespace gpu {
namespace {

// The translated program golden, finished the way the renderer finishes it.
std::string ProgramText() { return ApplyReversedClip(golden::Text("vertex_program")); }

TEST(MotionVertexShader, RunsTheProgramTwiceAndPassesBothPositions) {
  const std::string program = ProgramText();
  ASSERT_FALSE(program.empty());
  const std::string motion = GenerateMotionVertexShader(program);
  ASSERT_FALSE(motion.empty());
  EXPECT_NE(std::string::npos, motion.find("cbuffer VC : register(b0) { float4 c[192]; float4 cp[192]; };"));
  // The closing brace in the search text is what tells the old declaration from the extended one.
  EXPECT_EQ(std::string::npos, motion.find("cbuffer VC : register(b0) { float4 c[192]; };"));

  // The copy reads every constant from cp, the unchanged body none.
  const size_t copyStart = motion.find("    float4 vel_prev;\n    {\n");
  const size_t copyEnd = motion.find("    vel_prev = oPos;\n    }\n");
  ASSERT_LT(copyStart, copyEnd);
  const std::string copy = motion.substr(copyStart, copyEnd - copyStart);
  const std::string rest = motion.substr(copyEnd);
  // "(c[" does not match "(cp[", so the two counts separate current constants from previous ones.
  // Equal counts show that the copy redirected every read.
  const size_t constantReads = Count(program, "(c[");
  ASSERT_GT(constantReads, 0u);
  EXPECT_EQ(0u, Count(copy, "(c["));
  EXPECT_EQ(constantReads, Count(copy, "(cp["));
  EXPECT_EQ(0u, Count(rest, "(cp["));
  EXPECT_EQ(constantReads, Count(rest, "(c["));
  // Indexed reads too.
  EXPECT_NE(std::string::npos, copy.find("(cp[clamp(a0 + 3, 0, 191)])"));

  // The current position is taken before the sub-pixel offset.
  const size_t current = motion.find("    float2 vel_cur = p.xy;\n");
  // 27 is the length of the vel_cur line with its newline, so the offset line must follow it
  // directly.
  EXPECT_EQ(current + 27, motion.find("    if (oPos.w != 0 && oPos.w != 1) p.xy += float2(ext.w, zparams.w);\n"));
  const char kOutputs[] =
      "    float vel_w = vel_prev.w == 0 ? 1 : vel_prev.w;\n"
      "    o.tc0 = float4(vel_prev.xy * vel_w, vel_w, 0);\n"
      "    o.tc1 = float4(vel_cur * q.w, q.w, 0);\n"
      "    return o;\n}\n";
  // The 1 taken off is the literal's terminating NUL. The outputs must be the very end of the
  // shader.
  EXPECT_EQ(motion.size() - (sizeof(kOutputs) - 1), motion.rfind(kOutputs));
  // Everything else is the program's text as it was (undone from the end).
  const std::string copyClose = "    vel_prev = oPos;\n    }\n";
  std::string back = motion;
  // Edits run from the end of the text to its start, so the positions found earlier stay valid.
  // The closing return and brace belong to the program and are kept.
  back.erase(back.rfind(kOutputs), sizeof(kOutputs) - 1 - std::string("    return o;\n}\n").size());
  back.erase(current, 27);
  // The copy takes the place of the empty line that opened the body.
  back.replace(copyStart, copyEnd + copyClose.size() - copyStart, "\n");
  back.replace(back.find("float4 cp[192]; "), 16, "");
  EXPECT_EQ(program, back);

  SKIP_WITHOUT_ORACLE();
  EXPECT_HLSL_COMPILES(motion, oracle::Stage::Vertex);
}

TEST(MotionVertexShader, NeedsEveryMarkerInOrder) {
  const std::string program = ProgramText();
  struct Case {
    const char* what;
    std::string marker;
    std::string replacement;
  };
  // Each row alters one marker the generator relies on. The assertion below makes sure the marker
  // still occurs in the golden; otherwise the row would test an unchanged program.
  const Case cases[] = {
      {"no VC", "cbuffer VC : register(b0) { float4 c[192]; };", "cbuffer VC : register(b0) { float4 c[96]; };"},
      {"no register declarations", "\n    int a0 = 0;\n", "\n    int a0 = 1;\n"},
      {"no epilogue", "\n    VOut o;\n", "\n    VOut out;\n"},
      {"no sub-pixel offset", "    if (oPos.w != 0 && oPos.w != 1) p.xy += float2(ext.w, zparams.w);\n", ""},
      {"no return", "    return o;\n", "    return (VOut)0;\n"},
  };
  for (const Case& c : cases) {
    std::string text = program;
    const size_t at = text.find(c.marker);
    ASSERT_NE(std::string::npos, at) << c.what;
    text.replace(at, c.marker.size(), c.replacement);
    EXPECT_EQ("", GenerateMotionVertexShader(text)) << c.what;
  }
  // Out of order: the epilogue marker before the program body.
  std::string swapped = program;
  // The real epilogue marker is still in place further down, but the first match now lies before
  // the constant buffer.
  swapped.insert(swapped.find("cbuffer VC"), "// \n    VOut o;\n");
  EXPECT_EQ("", GenerateMotionVertexShader(swapped));
  EXPECT_EQ("", GenerateMotionVertexShader(""));
  // A pixel shader is not a vertex program.
  EXPECT_EQ("", GenerateMotionVertexShader(MotionPixelShaderText()));
}

TEST(MotionPixelShader, DeclarationsThenTheDifferenceAndDepth) {
  const std::string text = MotionPixelShaderText();
  const std::string declarations = EmitVertexOutputAndConstants();
  // The z components carry the w that the vertex shader multiplied in, so dividing by them
  // restores the positions: x 0.5 with w 2 is passed as 1 and 2, and 1 / 2 is 0.5 again.
  EXPECT_EQ(declarations +
                "\nfloat4 main(VOut i) : SV_Target {\n"
                "    return float4(i.tc0.xy / i.tc0.z - i.tc1.xy / i.tc1.z, i.pos.z, 1);\n"
                "}\n",
            text);
  SKIP_WITHOUT_ORACLE();
  EXPECT_HLSL_COMPILES(text, oracle::Stage::Pixel);
}

}  // namespace
}  // namespace gpu
