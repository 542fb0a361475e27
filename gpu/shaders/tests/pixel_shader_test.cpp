/*
 * Checks the HLSL text generated from a PixelShaderKey, for fixed-function texture stages and for
 * combiner programs. Small tests set a few key fields and look for exact lines, mostly in the part
 * that Body cuts out behind the entry inputs. Two full keys are compared with stored goldens, and
 * loops over many keys only ask whether the text compiles. Whatever needs the compile oracle is
 * skipped where that is unavailable.
 */
#include <gtest/gtest.h>

#include <string>

#include "gpu/shader_keys.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/tests/goldens.h"
#include "gpu/shaders/tests/hlsl_oracle.h"

namespace gpu {
namespace {

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The body: everything after the entry's input lines.
std::string Body(const std::string& text) {
  // This is the last of the input lines, so what follows it is the stage code and the epilogue,
  // without declarations or helper functions.
  const std::string from = "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n";
  return text.substr(text.find(from) + from.size());
}

// Multiplies texture (2) by current (1) in both colour and alpha. A result of 1 writes cur and 5
// writes tmp.
PixelShaderKey::Stage Modulate(uint32_t result = 1) { return {4, 2, 1, 0, 4, 2, 1, 0, result}; }

TEST(PixelShader, DeclaresEveryStage) {
  // The first stageInfo field is the texture kind (2 volume, 3 cube) and the third the depth
  // class. Stage 0 stays all zero and is still declared, as a Texture2D.
  PixelShaderKey key{};
  key.stageInfo[1] = {2, 0, 0, 0};
  key.stageInfo[2] = {3, 0, 2, 0};  // the depth class wins over the kind
  key.stageInfo[3] = {3, 0, 0, 0};
  const std::string text = GeneratePixelShader(key);
  EXPECT_TRUE(Has(text, "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n"
                        "Texture3D tex1 : register(t1);\nSamplerState smp1 : register(s1);\n"
                        "Texture2D<float> tex2 : register(t2);\nSamplerComparisonState smp2 : register(s2);\n"
                        "TextureCube tex3 : register(t3);\nSamplerState smp3 : register(s3);\n"
                        "float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {\n"));
}

TEST(PixelShader, EntryInputs) {
  PixelShaderKey key{};
  const std::string one = GeneratePixelShader(key);
  EXPECT_TRUE(Has(one, "    float4 v0 = i.d0, v1 = i.d1;\n"));
  EXPECT_FALSE(Has(one, "i.b0"));
  // With two-sided lighting the front-face input chooses between the d and b colours; without it
  // the b inputs must not be read at all.
  key.twoSidedLighting = 1;
  EXPECT_TRUE(Has(GeneratePixelShader(key),
                  "    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"));
  // Flat shading distinguishes keys, not texts.
  key.flatShading = 1;
  const std::string flat = GeneratePixelShader(key);
  key.flatShading = 0;
  EXPECT_EQ(GeneratePixelShader(key), flat);
}

TEST(PixelShader, FixedFunctionDisabledFirstStage) {
  PixelShaderKey key{};
  // Operation 1 disables stage 0, which ends the chain: the active stage 1 leaves no trace, and
  // cur keeps the diffuse colour it started with.
  key.stages[0] = {1, 2, 1, 0, 1, 2, 1, 0, 1};
  key.stages[1] = Modulate();
  EXPECT_EQ(
      "float4 cur = v0, tmp = 0;\n"
      "cur.rgb = saturate(cur.rgb + v1.rgb);\n"
      "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n"
      "outc.rgb = saturate(outc.rgb);\nreturn outc;\n}\n",
      Body(GeneratePixelShader(key)));
}

TEST(PixelShader, FixedFunctionStopsAtTheFirstDisabledStage) {
  PixelShaderKey key{};
  key.stages[0] = Modulate();
  // Stage 1 is left zero, which ends the chain just as a disabled stage does, so stage 2 is never
  // reached. Stage 0 has no texture kind and therefore reads as white.
  key.stages[2] = Modulate();
  const std::string body = Body(GeneratePixelShader(key));
  EXPECT_TRUE(Has(body, "float4 t0 = float4(1,1,1,1);\n"));
  EXPECT_FALSE(Has(body, "t2"));
}

TEST(PixelShader, FixedFunctionFetches) {
  // The projected flag matters only for the plain 2D fetch. The shadow row divides by w without
  // it, the volume and cube rows ignore it, and a stage without a texture gives white.
  const struct {
    TextureStageInfo info;
    bool projected;
    const char* line;
  } cases[] = {
      {{1, 0, 0, 0}, false, "float4 t0 = sharptap(tex0, smp0, (tc0.xy) + texsize[0].zw);\n"},
      {{1, 0, 0, 0}, true, "float4 t0 = sharptap(tex0, smp0, (tc0.xy / tc0.w) + texsize[0].zw);\n"},
      {{1, 1, 0, 4}, false,
       "float4 t0 = spreadtap(tex0, smp0, (tc0.xy) / texsize[0].xy + texsize[0].zw, spread[0], 1);\n"},
      {{1, 0, 1, 0}, false,
       "float4 t0 = shadow(tex0, smp0, (tc0.xy / tc0.w) + texsize[0].zw, tc0.z / tc0.w, 1, i.pos.xy, "
       "texsize[0].xy);\n"},
      {{2, 1, 0, 8}, true, "float4 t0 = tex0.Sample(smp0, tc0.xyz);\n"},
      {{3, 0, 0, 0}, true, "float4 t0 = tex0.Sample(smp0, tc0.xyz);\n"},
      {{0, 0, 0, 0}, true, "float4 t0 = float4(1,1,1,1);\n"},
  };
  for (const auto& c : cases) {
    PixelShaderKey key{};
    key.stages[0] = Modulate();
    key.stageInfo[0] = c.info;
    key.projectedMask = c.projected ? 1 : 0;
    EXPECT_TRUE(Has(Body(GeneratePixelShader(key)), c.line)) << c.line;
  }
}

TEST(PixelShader, FixedFunctionStageLineKillAndTemporary) {
  PixelShaderKey key{};
  key.stageInfo[0] = {1, 0, 0, 0};
  // Colour multiplies texture by diffuse, while alpha operation 1 is disabled and so passes cur.a
  // through. The final 5 sends the result to tmp.
  key.stages[0] = {4, 2, 0, 0, 1, 2, 0, 0, 5};
  key.alphaKillMask = 1;
  EXPECT_TRUE(Has(Body(GeneratePixelShader(key)),
                  "if (t0.a == 0) discard;\n"
                  "{ float3 c3 = saturate((t0).rgb * (v0).rgb); float c1 = saturate(cur.a); "
                  "tmp = float4(c3, c1); }\n"));
}

TEST(PixelShader, ProgramAlphaKillFollowsTheMode) {
  PixelShaderKey key{};
  key.hasProgram = 1;
  key.alphaKillMask = 0xF;
  // Modes take five bits per stage: this is mode 17 in stage 1, mode 4 in stage 2 and 0 elsewhere.
  // All four kill bits are set, yet none of these modes may emit a discard.
  key.textureModes = 4u << 10 | 17u << 5;
  const std::string body = Body(GeneratePixelShader(key));
  EXPECT_FALSE(Has(body, "discard"));
  // Now stage 2 has mode 1, which does kill, and stage 0 has mode 5, which does not.
  key.textureModes = 1u << 10 | 5u;
  key.stageInfo[2] = {1, 0, 0, 0};
  const std::string killed = Body(GeneratePixelShader(key));
  EXPECT_TRUE(Has(killed, "if (t2.a == 0) discard;\n"));
  EXPECT_FALSE(Has(killed, "if (t0.a == 0) discard;\n"));
}

TEST(PixelShader, AlphaTestAndEpilogue) {
  PixelShaderKey key{};
  EXPECT_FALSE(Has(Body(GeneratePixelShader(key)), "alphatest(outc.a);\n"));
  key.alphaTest = 1;
  const std::string text = GeneratePixelShader(key);
  // The one search string also fixes the order: the alpha test comes before the final clamp and
  // the return.
  EXPECT_TRUE(Has(text, "alphatest(outc.a);\noutc.rgb = saturate(outc.rgb);\nreturn outc;\n}\n"));
  EXPECT_TRUE(Has(text, "void alphatest(float a) {\n"));
}

// A two-combiner program shared by the golden and by the variant loop below, which overrides some
// of its fields. Its modes are 1, 17, 17 and 12 for stages 0 to 3. Changing any field changes the
// pixel_combiners golden, which the threaded compile test also uses as its source.
PixelShaderKey CombinerProgram() {
  PixelShaderKey key{};
  key.hasProgram = 1;
  key.textureModes = 1 | 17u << 5 | 17u << 10 | 12u << 15;
  key.stageInfo[0] = {1, 0, 0, 4};
  key.stageInfo[3] = {3, 0, 0, 0};
  key.dotMapping = 0x111;
  key.inputTexture = 0x110000;
  key.combinerCount = 0x11102;
  key.rgbInputs[0] = 0x08091415;
  key.rgbOutputs[0] = 1u << 13 | 2u << 15 | 0xC4D | 1u << 19;
  key.alphaInputs[0] = 0x18190E0D;
  key.alphaOutputs[0] = 1u << 14 | 0xC0;
  key.rgbInputs[1] = 0x0C2D4E6D;
  key.rgbOutputs[1] = 1u << 12 | 6u << 15 | 0xCD0 | 1u << 18;
  key.alphaInputs[1] = 0x81A2C3E4;
  key.alphaOutputs[1] = 1u << 13 | 0xD;
  key.finalInputsABCD = 0x0F0E0C04;
  key.finalInputsEFG = 0x0C051C00 | 0xE0;
  key.alphaKillMask = 1;
  key.alphaTest = 1;
  return key;
}

TEST(PixelShader, Goldens) {
  // Three active stages mix a 2D, a cube and a depth texture. Stage 1 writes tmp instead of cur,
  // and the zero stage 3 ends the chain.
  PixelShaderKey fixed{};
  fixed.stages[0] = {4, 2, 0, 0, 4, 2, 0, 0, 1};
  fixed.stageInfo[0] = {1, 1, 0, 8};
  fixed.stages[1] = {13, 2, 1, 0, 18, 2, 1, 0, 5};
  fixed.stageInfo[1] = {3, 0, 0, 0};
  fixed.stages[2] = {22, 5, 0x12, 0, 2, 0x22, 0, 0, 1};
  fixed.stageInfo[2] = {1, 0, 2, 0};
  fixed.projectedMask = 2;
  fixed.alphaKillMask = 1;
  fixed.twoSidedLighting = 1;
  fixed.alphaTest = 1;
  const std::string fixedText = GeneratePixelShader(fixed);
  // Goldens are compared before the oracle check, so a missing glslang skips only the compiles.
  golden::Expect("pixel_fixed_function", fixedText);
  const std::string programText = GeneratePixelShader(CombinerProgram());
  golden::Expect("pixel_combiners", programText);
  SKIP_WITHOUT_ORACLE();
  EXPECT_HLSL_COMPILES(fixedText, oracle::Stage::Pixel);
  EXPECT_HLSL_COMPILES(programText, oracle::Stage::Pixel);
}

// Fixed-function stages over every operation and argument source compile.
TEST(PixelShader, FixedFunctionVariantsCompile) {
  SKIP_WITHOUT_ORACLE();
  // Odd stages use op + 1, so steps of two still cover operations 2 to 25: the first round uses 2,
  // 3, 2, 3 and the last 24, 25, 24, 25.
  for (uint32_t op = 2; op <= 24; op += 2) {
    PixelShaderKey key{};
    for (uint32_t s = 0; s < 4; ++s) {
      const uint32_t o = op + (s & 1);
      // The remainders keep the argument sources in range while varying them by stage and round,
      // and the bits 0x10 and 0x20 add modifiers. Odd stages write tmp, even ones cur.
      key.stages[s] = {o, (s + op) % 7 | 0x10 * (s & 1), (s + 2) % 6 | 0x20, s % 6,
                       o, (s + 1) % 6, (s + op) % 7 | 0x30, 2, (s & 1) ? 5u : 1u};
      // The kind rotates with the round: op 2 gives stages 0 to 3 the kinds 2, 3, 0, 1, and op 4
      // gives 0, 1, 2, 3. Only stage 3 has a depth class.
      key.stageInfo[s] = {uint8_t((s + op) % 4), uint8_t(s & 1), uint8_t(s == 3 ? 1 : 0),
                          uint8_t((op & 4) | (s == 1 ? 8 : 0))};
    }
    key.projectedMask = op & 0xF;
    key.alphaKillMask = 5;
    key.alphaTest = op & 2;
    key.screenSpacePass = op > 12;
    EXPECT_HLSL_COMPILES(GeneratePixelShader(key), oracle::Stage::Pixel);
  }
}

// Each texture-address mode in a chain that declares the rows it reads.
TEST(PixelShader, ProgramVariantsCompile) {
  SKIP_WITHOUT_ORACLE();
  // Each row holds the modes of stages 0 to 3. They depend on one another, so a mode cannot be
  // moved to another place on its own.
  const uint32_t chains[][4] = {
      {1, 6, 7, 15},  {2, 5, 16, 4},   {3, 17, 9, 0},   {1, 17, 11, 0}, {1, 17, 17, 12},
      {1, 17, 17, 13}, {0, 17, 17, 14}, {8, 10, 20, 31}, {4, 4, 5, 5},
  };
  const TextureStageInfo kinds[] = {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {1, 1, 1, 8}, {1, 0, 0, 12}};
  int variant = 0;
  for (const auto& chain : chains) {
    PixelShaderKey key = CombinerProgram();
    key.textureModes = 0;
    for (uint32_t s = 0; s < 4; ++s) {
      // Packs five bits per stage: 1, 6, 7, 15 becomes 1 + 192 + 7168 + 491520 = 498881.
      key.textureModes |= chain[s] << (5 * s);
      // Shifting the start by the variant pairs the stages with different texture kinds from chain
      // to chain.
      key.stageInfo[s] = kinds[(s + variant) % 5];
      // A depth texture with a fetch of texels: the key builder gives it mode 2.
      if (key.stageInfo[s].depthClass && chain[s] != 2) key.stageInfo[s].depthClass = 0;
    }
    // Sources are earlier stages.
    key.inputTexture = (variant % 2) << 16 | ((variant + 1) % 3) << 20;
    key.dotMapping = 0x123 + variant;
    key.compareMode = 0x5A5A;
    // With nine chains the low digit runs through combiner counts 0 to 8, so a program without any
    // combiner is covered as well.
    key.combinerCount = (variant % 9) | (variant & 1) << 8 | 0x11000;
    key.screenSpacePass = variant & 1;
    // Variants 2, 3, 6 and 7 have no final combiner inputs; the others keep those of
    // CombinerProgram.
    if (variant & 2) key.finalInputsABCD = key.finalInputsEFG = 0;
    ++variant;
    EXPECT_HLSL_COMPILES(GeneratePixelShader(key), oracle::Stage::Pixel);
  }
}

}  // namespace
}  // namespace gpu
