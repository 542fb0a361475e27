/*
 * Tests the passes that edit finished shader text, run on the output of the real generators.
 * ApplyReversedClip adds a depth function and a new z assignment, and AddScreenEdgeOutputs carries
 * positions from before and after the edge adjustment to the pixel shader. Both depend on exact
 * lines in the generated text, so rewording a generator can break them. The two text helpers are
 * tested first: they change the first match and leave the text alone when there is none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu/shader_keys.h"
#include "gpu/shaders/fixed_function_vs.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/tests/text_count.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/shaders/vertex_program.h"

namespace gpu {
namespace {

// When zparams.x is zero the result is wz - zparams.z * w: wz = 3, w = 4 and zparams.z = 0.5 give
// 1. Otherwise depth comes from w alone and wz is not used.
const char kReversedClip[] =
    "float ReversedClip(float wz, float w) {\n"
    "    if (zparams.x != 0) return zparams.x * (zparams.y - (w + zparams.z));\n"
    "    return wz - zparams.z * w;\n"
    "}\n";

TEST(TextEdits, ReplaceAndInsertChangeOnlyTheFirstOccurrence) {
  std::string text = "a-b-a";
  // ReplaceText keeps the match and puts the two strings around it. An empty search text matches
  // at the start, which is how the ^ gets to the front.
  ReplaceText(text, "a", "<", ">");
  EXPECT_EQ("<a>-b-a", text);
  ReplaceText(text, "", "^", "");
  EXPECT_EQ("^<a>-b-a", text);
  ReplaceText(text, "zz", "!", "!");
  InsertAfterText(text, "b", "+");
  InsertAfterText(text, "q", "+");
  EXPECT_EQ("^<a>-b+-a", text);
  std::string tiny = "ab";
  // The search text is longer than the string, which must count as no match.
  ReplaceText(tiny, "abc", "x", "y");
  EXPECT_EQ("ab", tiny);
}

TEST(ApplyReversedClip, VertexProgram) {
  const std::string text = ApplyReversedClip(TranslateVertexProgram({}, 1, 0));
  EXPECT_EQ(1u, Count(text, kReversedClip));
  // HLSL needs a function declared before its use, so the helper goes directly ahead of main.
  EXPECT_NE(std::string::npos, text.find(std::string(kReversedClip) + "VOut main("));
  EXPECT_NE(std::string::npos,
            text.find("    o.pos = q;\n    o.pos.z = ReversedClip(wz, q.w);\n"));
  // The vertex program holds its position in q and the fixed function shader in cp; each must get
  // its own form.
  EXPECT_EQ(std::string::npos, text.find("ReversedClip(wz, cp.w)"));
  // Applying it twice inserts both again.
  const std::string twice = ApplyReversedClip(text);
  // The pass does not notice its own work. A second run defines the function twice, which HLSL
  // rejects, so run it once per text.
  EXPECT_EQ(2u, Count(twice, kReversedClip));
  EXPECT_EQ(2u, Count(twice, "    o.pos.z = ReversedClip(wz, q.w);\n"));
}

TEST(ApplyReversedClip, FixedFunction) {
  const std::string text = ApplyReversedClip(GenerateFixedFunctionVertexShader(1, false, 0, {}));
  // wz is one dot product with the difference of two matrix columns, the w column minus the z
  // column. With z = 3 and w = 4 it gives 1.
  EXPECT_NE(std::string::npos,
            text.find("    o.pos = cp;\n"
                      "    precise float wz = dot(ip, wvp._m03_m13_m23_m33 - wvp._m02_m12_m22_m32);\n"
                      "    o.pos.z = ReversedClip(wz, cp.w);\n"));
  EXPECT_EQ(std::string::npos, text.find("ReversedClip(wz, q.w)"));
  EXPECT_EQ(1u, Count(text, kReversedClip));
}

TEST(AddScreenEdgeOutputs, VertexProgram) {
  const std::string before = TranslateVertexProgram({}, 1, 0);
  const std::string text = AddScreenEdgeOutputs(before);
  EXPECT_NE(std::string::npos,
            text.find("    float fogamt : TEXCOORD4;\n    noperspective float4 e : TEXCOORD5;\n"));
  // e.xy is stored before the edge adjustment and e.zw after it. On a surface 640 wide, 639.5 is
  // moved to 640, and e keeps both numbers.
  EXPECT_NE(std::string::npos,
            text.find("    o.e.xy = p.xy;\n    if (surf.w == 0 && abs(p.x - (surf.x - 0.5)) < 1e-3)"));
  EXPECT_NE(std::string::npos,
            text.find("abs(p.y - (surf.y - 0.5)) < 1e-3) p.y = surf.y;\n    o.e.zw = p.xy;\n"));
  // The e.xy and e.zw lines are equally long, hence the factor of 2. The exact size shows that
  // nothing else was added.
  EXPECT_EQ(before.size() + std::strlen("    noperspective float4 e : TEXCOORD5;\n") +
                2 * std::strlen("    o.e.xy = p.xy;\n"),
            text.size());
}

TEST(AddScreenEdgeOutputs, FixedFunction) {
  const std::string text = AddScreenEdgeOutputs(GenerateFixedFunctionVertexShader(1, false, 0, {}));
  // There is no p to copy here, so the final position is worked out from cp: x = 0 and w = 1 on a
  // width of 640 give 320.
  EXPECT_NE(std::string::npos,
            text.find("    o.e = float4(sp, (float2(cp.x, -cp.y) / cp.w + 1) * 0.5 * surf.xy);\n"
                      "    o.pos = cp;\n"));
  EXPECT_EQ(std::string::npos, text.find("o.e.xy"));
}

TEST(AddScreenEdgeOutputs, PixelShaderWrapsTheFirstReadOfEachCoordinate) {
  PixelShaderKey key{};
  const std::string text = AddScreenEdgeOutputs(GeneratePixelShader(key));
  // d is how far the vertex was moved and g how fast the old position changes per pixel. With d.x
  // = 0.5 and g.x = 1, half of ddx(t) is added. An axis without a move adds 0 and does not use the
  // quotient.
  EXPECT_NE(std::string::npos,
            text.find("float4 unstretch(float4 t, float4 e) {\n"
                      "    float2 d = e.zw - e.xy, g = float2(ddx(e.x), ddy(e.y));\n"
                      "    return t + (d.x ? d.x / g.x * ddx(t) : 0) + (d.y ? d.y / g.y * ddy(t) : 0);\n"
                      "}\nfloat4 main(VOut i, bool front"));
  EXPECT_NE(std::string::npos,
            text.find("    float4 tc0 = unstretch(i.tc0, i.e), tc1 = unstretch(i.tc1, i.e), "
                      "tc2 = unstretch(i.tc2, i.e), tc3 = unstretch(i.tc3, i.e);\n"));
  // The same through the key's flag.
  key.screenSpacePass = 1;
  // With the flag set the generator delivers the edited text itself, so both routes must stay
  // equal to the letter.
  EXPECT_EQ(text, GeneratePixelShader(key));
}

TEST(AddScreenEdgeOutputs, CoordinateNeverReadIsLeftAlone) {
  const std::string text = AddScreenEdgeOutputs("float4 main(VOut i, bool front) { return i.tc2; }");
  EXPECT_EQ(std::string::npos, text.find("unstretch(i.tc0"));
  EXPECT_NE(std::string::npos, text.find("return unstretch(i.tc2, i.e);"));
}

}  // namespace
}  // namespace gpu
