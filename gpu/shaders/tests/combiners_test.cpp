/*
 * Pins the HLSL that the register-combiner generator emits, from single input expressions and
 * output mappings through one stage to whole programs with a final combiner. Keys start zeroed and
 * get only the fields a case needs. A stage call has two results: declarations are appended to
 * ctx.text, while the register writes come back as the return value, so both are checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "gpu/shader_keys.h"
#include "gpu/shaders/combiners.h"

namespace gpu {
namespace {

TEST(CombinerInput, RegistersChannelsAndMappings) {
  PixelShaderKey key{};
  CombinerContext ctx;
  ctx.key = &key;
  // With combinerCount zero the stage number has no effect on constants: registers 1 and 2 give
  // pc[0] and pc[1] here although the stage is 3.
  ctx.stage = 3;
  const struct {
    uint32_t reg, channel, mapping;
    bool alpha;
    const char* text;
  } cases[] = {
      {4, 0x10, 0x00, false, "max(v0.aaa, 0)"},
      {4, 0x10, 0x00, true, "max(v0.a, 0)"},
      {4, 0x00, 0x00, true, "max(v0.b, 0)"},
      {0, 0, 0xC0, false, "float4(0,0,0,0).rgb"},
      {6, 0, 0xC0, false, "float4(0,0,0,0).rgb"},
      {7, 0, 0xC0, true, "float4(0,0,0,0).b"},
      {3, 0, 0xC0, false, "fogin.rgb"},
      {5, 0, 0x20, false, "(1 - saturate(v1.rgb))"},
      {8, 0, 0x40, false, "(2 * max(t0.rgb, 0) - 1)"},
      {11, 0, 0x60, false, "(-2 * max(t3.rgb, 0) + 1)"},
      {12, 0, 0x80, false, "(max(r0.rgb, 0) - 0.5)"},
      {13, 0, 0xA0, false, "(-max(r1.rgb, 0) + 0.5)"},
      {9, 0x10, 0xE0, false, "-t1.aaa"},
      {1, 0, 0xC0, false, "pc[0].rgb"},
      {2, 0, 0xC0, false, "pc[1].rgb"},
      {14, 0, 0xC0, false, "(float4(v1.rgb + r0.rgb, 0)).rgb"},
      {15, 0, 0xC0, false, "float4( * , 0).rgb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, EmitCombinerInput(ctx, c.reg, c.channel, c.mapping, c.alpha)) << c.reg;
  }
  // These two bits make the constants per stage: registers 1 and 2 now read pc[2 * stage] and pc[2
  // * stage + 1], so stage 3 gives 6 and 7.
  key.combinerCount = 0x11000;
  EXPECT_EQ("pc[6].rgb", EmitCombinerInput(ctx, 1, 0, 0xC0, false));
  EXPECT_EQ("pc[7].rgb", EmitCombinerInput(ctx, 2, 0, 0xC0, false));
  // Index 8 reaches the last pair, 16 and 17, which just fits the pc[18] array of the DC buffer.
  ctx.stage = 8;
  EXPECT_EQ("pc[16].rgb", EmitCombinerInput(ctx, 1, 0, 0xC0, false));
  EXPECT_EQ("pc[17].rgb", EmitCombinerInput(ctx, 2, 0, 0xC0, false));
}

TEST(CombinerOutputMapping, Table) {
  const char* expected[8] = {"y", "(y - 0.5)", "(y * 2)", "((y - 0.5) * 2)",
                             "(y * 4)", "y", "(y / 2)", "y"};
  // The mapping code sits three bits up, hence m * 8. Codes 5 and 7 leave the value unchanged.
  for (uint32_t m = 0; m < 8; ++m) EXPECT_EQ(expected[m], EmitCombinerOutputMapping("y", m * 8)) << m;
}

TEST(CombinerStage, DeclarationsAndWrites) {
  PixelShaderKey key{};
  CombinerContext ctx;
  ctx.key = &key;
  // A = t0, B = t1 (signed identity), C = v0, D = v1; ab is a dot times 2.
  const uint32_t inputs = 0xC8C9C4C5;
  // Bit 13 makes ab a dot product and the 2 at bit 15 selects the doubling. The nibbles name the
  // targets: 0xC (r0) for the sum, 0xD (r1) for ab, 4 (v0) for cd. Bits 18 and 19 add the copies
  // of blue into alpha.
  const uint32_t outputs = 1u << 13 | 2u << 15 | 0xC << 8 | 0xD << 4 | 0x4 | 1u << 19 | 1u << 18;
  const std::string writes = EmitCombinerStage(ctx, inputs, outputs, false);
  EXPECT_EQ(
      "float3 abc = clamp((float3)(dot(t0.rgb, t1.rgb) * 2), -1, 1);\n"
      "float3 cdc = clamp((float3)((v0.rgb * v1.rgb) * 2), -1, 1);\n"
      "float3 msc = clamp((float3)((dot(t0.rgb, t1.rgb) + (v0.rgb * v1.rgb)) * 2), -1, 1);\n",
      ctx.text);
  EXPECT_EQ("r1.rgb = abc;\nr1.a = abc.b;\nv0.rgb = cdc;\nv0.a = cdc.b;\nr0.rgb = msc;\n", writes);

  // Alpha portion, multiplex on the low bit of r0.a; results to unwritable registers.
  ctx.text.clear();
  // Targets 3, 2 and 1 yield no writes, yet the three declarations are still emitted.
  const std::string alphaWrites =
      EmitCombinerStage(ctx, 0xD8D9D4D5, 1u << 14 | 1u << 12 | 0x3 << 8 | 0x2 << 4 | 0x1, true);
  EXPECT_EQ(
      "float aba = clamp((float)(t0.a * t1.a), -1, 1);\n"
      "float cda = clamp((float)dot(v0.a, v1.a), -1, 1);\n"
      "float msa = clamp((float)(((uint(r0.a * 255) & 1) == 1) ? (float)dot(v0.a, v1.a) : "
      "(float)(t0.a * t1.a)), -1, 1);\n",
      ctx.text);
  EXPECT_EQ("", alphaWrites);
  // This bit switches the multiplex test from the low bit of r0.a to a comparison with 0.5.
  key.combinerCount = 0x100;
  ctx.text.clear();
  EmitCombinerStage(ctx, 0, 1u << 14, true);
  EXPECT_NE(std::string::npos, ctx.text.find("((r0.a >= 0.5) ? "));
}

TEST(Combiners, NoStagesOutputsR0UnderFog) {
  PixelShaderKey key{};
  EXPECT_EQ(
      "float4 r0 = float4(0, 0, 0, 1), r1 = 0;\n"
      "float4 outc = float4(lerp(fogin.rgb, saturate(r0.rgb), fogin.a), saturate(r0.a));\n",
      EmitCombiners(key));
  // A texture mode in stage 0 makes r0 start with t0's alpha instead of 1.
  key.textureModes = 1;
  EXPECT_EQ(0u, EmitCombiners(key).find("float4 r0 = float4(0, 0, 0, t0.a), r1 = 0;\n"));
}

TEST(Combiners, StageCountIsCappedAtEight) {
  PixelShaderKey key{};
  key.combinerCount = 12;
  const std::string text = EmitCombiners(key);
  size_t blocks = 0;
  // Each stage opens one block, so counting the opening braces counts the stages.
  for (size_t at = text.find("{\n"); at != std::string::npos; at = text.find("{\n", at + 1)) ++blocks;
  EXPECT_EQ(8u, blocks);
}

TEST(Combiners, FinalCombiner) {
  PixelShaderKey key{};
  // The low byte 0xE0 turns on the clamp of the sum and the complements of v1 and r0 seen in the
  // expected text.
  key.finalInputsEFG = 0x0C050000 | 0x04 << 8 | 0xE0;  // E r0, F v1, G v0 (blue)
  key.finalInputsABCD = 0x0F080C0E;                  // A EF, B t0, C r0, D sum
  const std::string text = EmitCombiners(key);
  EXPECT_NE(std::string::npos,
            text.find("float4 outc;\noutc.rgb = max(saturate(float4((1 - v1).rgb + (1 - r0).rgb, "
                      "0)).rgb, 0) + lerp(max(r0.rgb, 0), max(t0.rgb, 0), max(float4(max(r0.rgb, "
                      "0) * max(v1.rgb, 0), 0).rgb, 0));\noutc.a = max(v0.b, 0);\n"));
}

}  // namespace
}  // namespace gpu
