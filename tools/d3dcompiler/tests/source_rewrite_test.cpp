/*
 * Runs RewriteForVkd3d over a table of inputs and exact expected outputs, where near misses such
 * as `bypass`, `t1.#INF` and an unclosed comment must come back unchanged.
 */
#include "tools/d3dcompiler/source_rewrite.h"

#include <gtest/gtest.h>

namespace d3dcompiler {
namespace {

TEST(SourceRewrite, RewritesInfinityAndPassOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"float x = 1.#INF;", "float x = asfloat(0x7f800000);"},
      {"r = -1.#INF + 2.5e3f;", "r = -asfloat(0x7f800000) + 2.5e3f;"},
      {"bool pass = a; if (pass) x;", "bool vkd3d_pass = a; if (vkd3d_pass) x;"},
      {"passed pass_1 bypass x.pass", "passed pass_1 bypass x.vkd3d_pass"},
      {"// pass 1.#INF\nfloat pass;", "// pass 1.#INF\nfloat vkd3d_pass;"},
      {"/* pass */ t1.#INF", "/* pass */ t1.#INF"},
      {"c[1].x 0x1f 1.5", "c[1].x 0x1f 1.5"},
      {"/* open", "/* open"},
      {"", ""},
  };
  // The input is printed with a failure, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(RewriteForVkd3d(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace d3dcompiler
