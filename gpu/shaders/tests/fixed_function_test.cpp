/*
 * Checks the two halves of the fixed-function vertex path: packing draw state into a
 * FixedFunctionKey, and generating HLSL from such a key. The key tests change a fresh DrawState
 * and compare packed fields bit by bit. The generator tests pack keys by hand and search the text
 * for fragments, compare whole texts with goldens, and compile them where the HLSL oracle is
 * available.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "gpu/draw_state.h"
#include "gpu/shaders/fixed_function_key.h"
#include "gpu/shaders/fixed_function_vs.h"
#include "gpu/shaders/tests/goldens.h"
#include "gpu/shaders/tests/hlsl_oracle.h"
#include "gpu/shaders/vertex_finishing.h"

namespace gpu {
namespace {

// The type is the first word of a light's record. Copying its bytes stores the integer's bit
// pattern whatever the element type of the array.
void SetLight(DrawState& state, int k, uint32_t type) {
  std::memcpy(state.lights[k], &type, 4);
  state.lightEnableMask |= 1u << k;
}

FixedFunctionKey Key(const DrawState& state) {
  FixedFunctionKey key;
  // A bit the builder skipped would keep the 0xCD pattern and fail exact comparisons such as
  // lighting == 0.
  std::memset(&key, 0xCD, sizeof(key));  // every bit must be written
  return BuildFixedFunctionKey(key, state);
}

// Every test gets its own newly created state, so what one sets cannot leak into the next.
class FixedFunctionKeyTest : public ::testing::Test {
 protected:
  std::unique_ptr<DrawState> state = std::make_unique<DrawState>();
};

TEST_F(FixedFunctionKeyTest, LightingOffClearsLightingAndLights) {
  state->renderStates[105] = 1;
  state->renderStates[111] = 1;
  // The light is enabled and has a kind, but render state 102 stays unset, so neither field of the
  // key may show any of this.
  SetLight(*state, 0, 1);
  const FixedFunctionKey key = Key(*state);
  EXPECT_EQ(0u, key.lighting);
  EXPECT_EQ(0u, key.lightKinds);
  EXPECT_EQ(2u << 12, key.texStage[0]);  // FVF size bits 0: two components
}

TEST_F(FixedFunctionKeyTest, LightingFlagsMaterialSourcesAndKinds) {
  state->renderStates[102] = 1;
  state->renderStates[103] = 1;
  state->renderStates[142] = 1;
  state->renderStates[111] = 2;
  state->renderStates[110] = 1;
  state->renderStates[112] = 3;
  state->renderStates[113] = 6;
  // 0xB is bits 0, 1 and 3. Bit 2 and the four material sources appear only once states 104 and
  // 105 are set as well.
  EXPECT_EQ(0xBu, Key(*state).lighting);  // colour vertex off: materials only
  state->renderStates[105] = 1;
  state->renderStates[104] = 1;
  // The sources are two-bit fields from bit 8 upwards, and the 6 set above is cut to 6 & 3 = 2.
  EXPECT_EQ(0xFu | 2u << 8 | 1u << 10 | 3u << 12 | 2u << 14, Key(*state).lighting);

  SetLight(*state, 0, 3);
  SetLight(*state, 2, 4);  // only the low two bits count
  SetLight(*state, 3, 5);
  uint32_t spot = 2;
  std::memcpy(state->lights[7], &spot, 4);  // set but not enabled
  // Two bits per light, light k at bit 2k: light 0 gives 3, light 2 gives 4 & 3 = 0, light 3 gives
  // 5 & 3 = 1 at bit 6. Light 7 would show as 2 at bit 14 if its enable bit were not respected.
  EXPECT_EQ(3u | 0u << 4 | 1u << 6, Key(*state).lightKinds);
}

TEST_F(FixedFunctionKeyTest, TextureStagesFromAnFvf) {
  // The FVF holds a two-bit size code per texture set from bit 16: code 0 means two components, 1
  // three, 2 four and 3 one.
  state->vertexShaderHandle = 0x0142 | 1u << 18 | 3u << 20;  // set 1: three, set 2: one
  state->stageStates[0][28] = 5 | 2u << 16;  // index 5 selects set 1; camera-space position
  state->stageStates[0][21] = 3 | 0x100;
  state->stageStates[1][28] = 2;
  state->stageStates[2][28] = 7u << 16;  // mode 7 stored as it stands
  const FixedFunctionKey key = Key(*state);
  // Reading up from bit 0: set 1, generation mode 2, transform count 3, the projected flag that
  // came from 0x100, and three components.
  EXPECT_EQ(1u | 2u << 4 | 3u << 8 | 1u << 11 | 3u << 12, key.texStage[0]);
  EXPECT_EQ(2u | 1u << 12, key.texStage[1]);
  // Index 0 selects set 0, whose size code is 0, hence two components.
  EXPECT_EQ(7u << 4 | 2u << 12, key.texStage[2]);
}

TEST_F(FixedFunctionKeyTest, ComponentCountsFromADeclaration) {
  auto shader = std::make_shared<VertexShader>();
  // Texture set s is element 9 + s of the declaration. The high digit of the type is not simply
  // the count: 0x42 gives four, but 0x16 and 0x72 both give three.
  shader->elements[9].type = 0x16;
  shader->elements[10].type = 0x42;
  shader->elements[11].type = 0x72;
  state->vertexShader = shader;
  state->vertexShaderHandle = 0x1001;
  const uint32_t expected[4] = {3, 4, 3, 2};  // packed normal, four floats, 0x72, undeclared
  for (uint32_t s = 0; s < 4; ++s) {
    // Pointing stage 0 at each set in turn reads all four counts through one field.
    state->stageStates[0][28] = s;
    EXPECT_EQ(expected[s], (Key(*state).texStage[0] >> 12) & 7) << s;
  }
}

TEST_F(FixedFunctionKeyTest, UnrelatedStateGivesEqualKeys) {
  const FixedFunctionKey before = Key(*state);
  state->renderStates[92] = 1;  // fog
  state->renderStates[154] = 3;
  state->stageStates[1][12] = 4;
  state->lights[0][20] = 7;  // beyond the type word
  const FixedFunctionKey after = Key(*state);
  // A byte comparison also covers any padding, which matters if keys are compared or hashed as raw
  // memory.
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
}

// Packs a stage the way the key builder does. TexStage(1, 3, 2, true, 3) is 1 + 0x30 + 0x200 +
// 0x800 + 0x3000 = 0x3A31. Nothing is masked, so an index above 15 or a count above 7 would spill
// into the next field.
uint32_t TexStage(uint32_t index, uint32_t generation, uint32_t count, bool projected,
                  uint32_t components) {
  return index | generation << 4 | count << 8 | uint32_t(projected) << 11 | components << 12;
}

// Cuts away the declarations, which contain "float4 lt[56]" and would defeat a search for the
// absence of "lt[". If the marker line is missing, substr throws and the test fails.
std::string Body(const std::string& text) {
  return text.substr(text.find("oT3 = float4(0, 0, 0, 1);\n"));
}

TEST(FixedFunctionVertexShader, PretransformedIgnoresLighting) {
  FixedFunctionKey key{};
  key.lighting = 0xF;
  key.lightKinds = 1;
  key.texStage[0] = TexStage(1, 3, 2, true, 3);
  // Mask 0x0219 has bits 0, 3, 4 and 9, so v0, v3, v4 and v9 exist. Stage 0 asks for set 1, which
  // would be v10, and gets the default; stage 1 uses set 0, v9. Stage 0's generation mode and
  // transform leave no trace.
  const std::string text = Body(GenerateFixedFunctionVertexShader(0x0219, true, 0, key));
  EXPECT_NE(std::string::npos,
            text.find("    float4 rhw = i.v0;\n    float w = rhw.w == 0 ? 1 : 1 / rhw.w;\n"
                      "    oPos = float4(rhw.xy, rhw.z / surf.z, w);\n"
                      "    oD0 = i.v3;\n    oD1 = i.v4;\n"
                      "    oB0 = oD0;\n    oB1 = oD1;\n    oT0 = float4(0,0,0,1);\n    oT1 = i.v9;\n"));
  EXPECT_EQ(std::string::npos, text.find("lt["));
  EXPECT_NE(std::string::npos, text.find("    o.pos = q;\n"));
  EXPECT_EQ(std::string::npos, text.find("o.pos = cp"));
}

TEST(FixedFunctionVertexShader, MaterialSources) {
  FixedFunctionKey key{};
  // All four sources ask for a vertex colour, but mask 0x0001 supplies only the position, so each
  // falls back to its material constant.
  key.lighting = 1 | 1u << 8 | 2u << 10 | 2u << 12 | 3u << 14;
  const std::string noColours = GenerateFixedFunctionVertexShader(0x0001, false, 0, key);
  EXPECT_NE(std::string::npos,
            noColours.find("    float4 md = mat[0], ms = mat[2], ma = mat[1], me = mat[3];\n"));
  // Source 2 picks v4 and source 1 picks v3, both present in mask 0x0019. With bits 1 to 3 clear,
  // the second colour is zero and the eye vector constant.
  key.lighting = 1 | 2u << 8 | 1u << 10;
  const std::string withColours = GenerateFixedFunctionVertexShader(0x0019, false, 0, key);
  EXPECT_NE(std::string::npos,
            withColours.find("    float4 md = i.v4, ms = i.v3, ma = mat[1], me = mat[3];\n"));
  EXPECT_NE(std::string::npos, withColours.find("    oD1 = float4(0,0,0,0);\n"));
  EXPECT_NE(std::string::npos, withColours.find("    float3 eye = float3(0, 0, 1);\n"));
}

TEST(FixedFunctionVertexShader, TextureCoordinateStages) {
  const struct {
    uint32_t stage;
    const char* text;
  } cases[] = {
      {TexStage(0, 0, 0, false, 2), "    oT0 = i.v9;\n"},
      {TexStage(0, 0, 2, false, 2),
       "    {\n        float4 tc = mul(float4(i.v9.xy, 1, 0), tm[0]);\n"
       "        oT0 = float4(tc.xy, 0, 1);\n    }\n"},
      {TexStage(1, 0, 3, false, 3),
       "        float4 tc = mul(float4(i.v10.xyz, 1), tm[0]);\n        oT0 = float4(tc.xy, tc.z, 1);\n"},
      {TexStage(0, 0, 1, true, 1),
       "        float4 tc = mul(float4(i.v9.x, 1, 0, 0), tm[0]);\n        oT0 = float4(tc.xy, tc.z, tc[0]);\n"},
      {TexStage(0, 0, 3, true, 4), "        oT0 = float4(tc.xy, tc.z, tc[2]);\n"},
      {TexStage(0, 0, 6, true, 4),
       "        float4 tc = mul(i.v9, tm[0]);\n        oT0 = float4(tc.xy, tc.z, tc[3]);\n"},
      {TexStage(0, 1, 0, false, 2), "    oT0 = float4(vn, 1);\n"},
      {TexStage(0, 2, 0, false, 2), "    oT0 = float4(vp, 1);\n"},
      {TexStage(0, 3, 0, false, 2), "    oT0 = float4(reflect(normalize(vp), vn), 1);\n"},
      {TexStage(3, 5, 0, false, 2), "    oT0 = float4(float4(0,0,0,1).xy, 1, 0);\n"},
  };
  for (const auto& c : cases) {
    FixedFunctionKey key{};
    key.texStage[0] = c.stage;
    // Mask 0x0601 provides v9 and v10. Set 3 would need v12, so the last case shows the default
    // vector; its mode 5 is treated as plain coordinates. For projected stages the divisor is the
    // last transformed component, tc[count - 1], and a count of 6 is held at tc[3].
    const std::string text = GenerateFixedFunctionVertexShader(0x0601, false, 0, key);
    EXPECT_NE(std::string::npos, text.find(c.text)) << std::hex << c.stage;
  }
}

TEST(FixedFunctionVertexShader, LightKinds) {
  FixedFunctionKey key{};
  key.lighting = 1 | 2 | 4 | 8;
  key.lightKinds = 3u << 0 | 1u << 4 | 2u << 14;  // light 0 directional, 2 point, 7 spot
  const std::string text = GenerateFixedFunctionVertexShader(0x0001, false, 0, key);
  // Each light takes seven rows of lt, so light k starts at 7k and eight lights fill lt[56]. Row 4
  // holds the direction: lt[4] for light 0. Row 3 of light 2, lt[17], holds the position, with the
  // range in w.
  EXPECT_NE(std::string::npos, text.find("        l = -normalize(lt[4].xyz);\n"));
  EXPECT_NE(std::string::npos, text.find("        float3 d = lt[17].xyz - vp;\n"));
  EXPECT_NE(std::string::npos,
            text.find("        att = dist > lt[17].w ? 0 : 1 / max(lt[19].x + lt[19].y * dist + "
                      "lt[19].z * dist * dist, 1e-6);\n"));
  // Light 7 starts at row 49: lt[55] is its row 6 with the two cone limits, and lt[53].w the
  // falloff exponent.
  EXPECT_NE(std::string::npos,
            text.find("        att *= rho > lt[55].x ? 1 : rho <= lt[55].y ? 0 : pow(saturate((rho "
                      "- lt[55].y) / (lt[55].x - lt[55].y)), lt[53].w);\n"));
  EXPECT_NE(std::string::npos,
            text.find("        if (nl > 0) ls += att * lt[50].rgb * pow(max(dot(vn, normalize(l + "
                      "eye)), 0), mat[4].x);\n"));
  // The mask has no normal, so vn starts as the zero vector; the guard avoids normalizing it,
  // which would divide by zero.
  EXPECT_NE(std::string::npos, text.find("    vn = dot(vn, vn) > 0 ? normalize(vn) : vn;\n"));
  EXPECT_NE(std::string::npos, text.find("    float3 eye = -normalize(vp);\n"));
  EXPECT_NE(std::string::npos, text.find("    float3 vn = mul(float4(float4(0,0,0,0).xyz, 0), wvn).xyz;\n"));
  // Counts the opening of each light's block: three kinds are nonzero, and the other five lights
  // must emit nothing.
  EXPECT_EQ(3u, [&] {
    size_t n = 0;
    for (size_t at = text.find("    {\n        float3 l;\n"); at != std::string::npos;
         at = text.find("    {\n        float3 l;\n", at + 1)) {
      ++n;
    }
    return n;
  }());
}

TEST(FixedFunctionVertexShader, Goldens) {
  FixedFunctionKey lit{};
  lit.lighting = 1 | 2 | 8 | 1u << 8;
  lit.lightKinds = 3u | 2u << 2;
  lit.texStage[0] = TexStage(0, 0, 2, false, 2);
  lit.texStage[1] = TexStage(1, 3, 3, true, 3);
  const std::string litText = GenerateFixedFunctionVertexShader(0x061D, false, 0, lit);
  // The golden comparisons stand before the oracle check, so they also run where no compiler is
  // available.
  golden::Expect("fixed_function_lit", litText);

  FixedFunctionKey pre{};
  pre.texStage[0] = TexStage(0, 0, 0, false, 2);
  const std::string preText = GenerateFixedFunctionVertexShader(0x0219, true, uint64_t{1} << 12, pre);
  golden::Expect("fixed_function_pretransformed", preText);

  SKIP_WITHOUT_ORACLE();
  EXPECT_HLSL_COMPILES(litText, oracle::Stage::Vertex);
  EXPECT_HLSL_COMPILES(preText, oracle::Stage::Vertex);
  EXPECT_HLSL_COMPILES(ApplyReversedClip(preText), oracle::Stage::Vertex);
  // glslang mistranslates the matrix swizzle that the reversed clip adds to
  // every transformed fixed-function shader (its SPIR-V subtracts two ints), so
  // finished texts are checked by its compile only; the same texts without
  // that line are fully validated above and below.
  const oracle::Result finished = oracle::Compile(AddScreenEdgeOutputs(ApplyReversedClip(litText)),
                                                  oracle::Stage::Vertex, false);
  EXPECT_TRUE(finished.ok) << finished.log;
}

// Every lighting, generation and transform choice compiles.
TEST(FixedFunctionVertexShader, VariantsCompile) {
  SKIP_WITHOUT_ORACLE();
  for (uint32_t variant = 0; variant < 6; ++variant) {
    FixedFunctionKey key{};
    // Variant 5 gives 1 + 4 + 8 + 0x500 + 0x5000 = 0x550D. Variant 0 leaves lighting off.
    key.lighting = variant == 0 ? 0 : 1 | (variant & 2) | (variant & 4) | 8 | variant << 8 | variant << 12;
    key.lightKinds = variant * 0x2493;
    for (uint32_t s = 0; s < 4; ++s) {
      // The remainders keep fields in range: modes 0 to 4, counts 0 to 5, components 1 to 4.
      key.texStage[s] = TexStage((s + variant) & 3, (s + variant) % 5, (variant + s) % 6,
                                 (variant + s) & 1, 1 + (s + variant) % 4);
    }
    // Odd variants supply v9 to v12 for all four texture sets; even ones have only the position,
    // so the other inputs take their defaults.
    const uint16_t mask = variant & 1 ? 0x1E3D : 0x0001;
    const uint64_t kinds = variant == 3 ? uint64_t{4} << 8 | uint64_t{5} << 36 : 0;
    EXPECT_HLSL_COMPILES(GenerateFixedFunctionVertexShader(mask, false, kinds, key),
                         oracle::Stage::Vertex);
    // The same key goes through the pretransformed path too, here with both finishing passes
    // applied.
    EXPECT_HLSL_COMPILES(
        AddScreenEdgeOutputs(ApplyReversedClip(GenerateFixedFunctionVertexShader(mask, true, kinds, key))),
        oracle::Stage::Vertex);
  }
}

}  // namespace
}  // namespace gpu
