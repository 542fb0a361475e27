/*
 * Feeds short HLSL snippets to ExpandMatrixSwizzles and compares the whole returned text, so a
 * stray change outside the swizzle fails too.
 */
#include <gtest/gtest.h>

#include "tools/dxcompiler/matrix_swizzle.h"

namespace dxcompiler {
namespace {

TEST(ExpandMatrixSwizzles, ReadsBecomeVectorsOfSingleComponents) {
  struct Case {
    const char* what;
    const char* source;
    const char* expected;
  };
  // Rows up to "a member" expect a rewrite: int2x2 k read as s.k._m00_m11 gives int2, the scalar
  // type from the declaration and the width from the two components, and the == after it must not
  // pass for an assignment. From "one component" on, expected repeats source.
  const Case cases[] = {
      {"the reversed-clip line", "float4x4 wvp;\nx = dot(ip, wvp._m03_m13_m23_m33 - wvp._m02_m12_m22_m32);",
       "float4x4 wvp;\nx = dot(ip, float4(wvp._m03, wvp._m13, wvp._m23, wvp._m33) - "
       "float4(wvp._m02, wvp._m12, wvp._m22, wvp._m32));"},
      {"one-based names", "float3x3 m;\ny = m._11_22;", "float3x3 m;\ny = float2(m._11, m._22);"},
      {"an indexed matrix", "float4x4 tm[4];\ny = tm[i + 1]._m00_m10;",
       "float4x4 tm[4];\ny = float2(tm[i + 1]._m00, tm[i + 1]._m10);"},
      {"a member", "struct S { int2x2 k; };\ny = s.k._m00_m11 == 0;",
       "struct S { int2x2 k; };\ny = int2(s.k._m00, s.k._m11) == 0;"},
      {"one component", "float4x4 wvp;\ny = wvp._m03;", "float4x4 wvp;\ny = wvp._m03;"},
      {"an assignment", "float4x4 wvp;\nwvp._m00_m11 = 1;", "float4x4 wvp;\nwvp._m00_m11 = 1;"},
      {"a compound assignment", "float4x4 wvp;\nwvp._m00_m11 += 1;", "float4x4 wvp;\nwvp._m00_m11 += 1;"},
      {"no declaration", "y = x._m00_m11;", "y = x._m00_m11;"},
      {"not a matrix swizzle", "float4x4 w;\ny = w._m00_m11x + v._m4;", "float4x4 w;\ny = w._m00_m11x + v._m4;"},
      {"a vector swizzle", "float4 v;\ny = v.xy;", "float4 v;\ny = v.xy;"},
  };
  // The std::string result makes EXPECT_EQ compare characters, not pointers, and a failure doesn't
  // end the loop, so what tells failing rows apart.
  for (const Case& c : cases) EXPECT_EQ(c.expected, ExpandMatrixSwizzles(c.source)) << c.what;
}

}  // namespace
}  // namespace dxcompiler
