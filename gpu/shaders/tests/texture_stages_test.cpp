/*
 * Pins the HLSL expressions for texture stage arguments and operations. EmitStageArgument turns a
 * packed argument into text ending in .rgb or .a, and EmitTextureStageOp joins up to three such
 * texts into the expression of one operation. The second relies on the endings made by the first,
 * because some colour operations need the alpha of their first argument.
 */
#include <gtest/gtest.h>

#include "gpu/shaders/texture_stages.h"

namespace gpu {
namespace {

TEST(StageArgument, Table) {
  // The low four bits choose the source, where 2 means the texture of the given stage and 7 and 15
  // fall back to cur. Bit 0x20 spreads alpha over all components and bit 0x10 takes one minus the
  // value. In 0x30 the spreading comes first, giving 1 - (v0).aaaa.
  const struct {
    uint32_t argument, stage;
    bool alpha;
    const char* text;
  } cases[] = {
      {0, 0, false, "(v0).rgb"},
      {1, 0, true, "(cur).a"},
      {2, 1, false, "(t1).rgb"},
      {0x12, 1, true, "((1 - t1)).a"},
      {3, 0, false, "(tfactor).rgb"},
      {4, 0, false, "(v1).rgb"},
      {5, 0, false, "(tmp).rgb"},
      {7, 0, false, "(cur).rgb"},
      {15, 0, true, "(cur).a"},
      {0x30, 0, false, "((1 - (v0).aaaa)).rgb"},
      {0x22, 3, true, "((t3).aaaa).a"},
      {0xFFC0, 0, false, "(v0).rgb"},  // bits above 5 change nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, EmitStageArgument(c.argument, c.stage, c.alpha)) << c.argument;
  }
}

TEST(StageOperation, ColourAndAlphaTable) {
  const std::string a1 = "(t2).rgb", a2 = "(v0).rgb", a0 = "(tmp).rgb";
  const std::string b1 = "(t2).a", b2 = "(v0).a", b0 = "(tmp).a";
  // Operations 12 to 15 blend towards the first argument, so a factor of 0.25 takes a quarter of
  // it and three quarters of the second. Operations 18 to 21 mix alpha into colour, and their
  // alpha form is simply the first argument. Operation 22 is a dot product for colour but a plain
  // product for alpha. Numbers without an operation, such as 17 and 25, keep cur.
  const struct {
    uint32_t op;
    const char* colour;
    const char* alpha;
  } cases[] = {
      {0, "cur.rgb", "cur.a"},
      {1, "cur.rgb", "cur.a"},
      {2, "(t2).rgb", "(t2).a"},
      {3, "(v0).rgb", "(v0).a"},
      {4, "(t2).rgb * (v0).rgb", "(t2).a * (v0).a"},
      {5, "(t2).rgb * (v0).rgb * 2", "(t2).a * (v0).a * 2"},
      {6, "(t2).rgb * (v0).rgb * 4", "(t2).a * (v0).a * 4"},
      {7, "(t2).rgb + (v0).rgb", "(t2).a + (v0).a"},
      {8, "(t2).rgb + (v0).rgb - 0.5", "(t2).a + (v0).a - 0.5"},
      {9, "((t2).rgb + (v0).rgb - 0.5) * 2", "((t2).a + (v0).a - 0.5) * 2"},
      {10, "(t2).rgb - (v0).rgb", "(t2).a - (v0).a"},
      {11, "(t2).rgb + (v0).rgb * (1 - (t2).rgb)", "(t2).a + (v0).a * (1 - (t2).a)"},
      {12, "lerp((v0).rgb, (t2).rgb, v0.a)", "lerp((v0).a, (t2).a, v0.a)"},
      {13, "lerp((v0).rgb, (t2).rgb, cur.a)", "lerp((v0).a, (t2).a, cur.a)"},
      {14, "lerp((v0).rgb, (t2).rgb, t2.a)", "lerp((v0).a, (t2).a, t2.a)"},
      {15, "lerp((v0).rgb, (t2).rgb, tfactor.a)", "lerp((v0).a, (t2).a, tfactor.a)"},
      {16, "(t2).rgb + (v0).rgb * (1 - t2.a)", "(t2).a + (v0).a * (1 - t2.a)"},
      {17, "cur.rgb", "cur.a"},
      {18, "(t2).rgb + (v0).rgb * (t2).a", "(t2).a"},
      {19, "(t2).rgb * (v0).rgb + (t2).a", "(t2).a"},
      {20, "(t2).rgb + (v0).rgb * (1 - (t2).a)", "(t2).a"},
      {21, "(1 - (t2).rgb) * (v0).rgb + (t2).a", "(t2).a"},
      {22, "saturate(dot(((t2).rgb - 0.5) * 2, ((v0).rgb - 0.5) * 2))",
       "saturate(((t2).a - 0.5) * 2 * (((v0).a - 0.5) * 2))"},
      {23, "(tmp).rgb + (t2).rgb * (v0).rgb", "(tmp).a + (t2).a * (v0).a"},
      {24, "lerp((v0).rgb, (t2).rgb, (tmp).rgb)", "lerp((v0).a, (t2).a, (tmp).a)"},
      {25, "cur.rgb", "cur.a"},
      {0x100, "cur.rgb", "cur.a"},
  };
  for (const auto& c : cases) {
    // The argument order is first, second, third. The stage number 2 is what makes operations 14
    // and 16 read t2.a.
    EXPECT_EQ(c.colour, EmitTextureStageOp(c.op, a1, a2, a0, 2, false)) << c.op;
    EXPECT_EQ(c.alpha, EmitTextureStageOp(c.op, b1, b2, b0, 2, true)) << c.op;
  }
}

TEST(StageOperation, AlphaOfAComplementedArgument) {
  const std::string a1 = EmitStageArgument(0x12, 0, false);
  // The alpha is made by swapping the .rgb ending for .a, so the complement stays inside the
  // brackets and applies to alpha too.
  EXPECT_EQ("((1 - t0)).rgb * (v0).rgb + ((1 - t0)).a",
            EmitTextureStageOp(19, a1, "(v0).rgb", "(v0).rgb", 0, false));
  // An argument shorter than its ending is taken whole.
  EXPECT_EQ("ab + c * ab.a", EmitTextureStageOp(18, "ab", "c", "", 0, false));
}

}  // namespace
}  // namespace gpu
