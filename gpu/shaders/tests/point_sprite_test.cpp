/*
 * Checks that the point sprite geometry shader text opens with the shared declarations, goes on
 * with its own body, equals its golden and compiles when the oracle is present.
 */
#include <gtest/gtest.h>

#include <string>

#include "gpu/shaders/point_sprite_gs.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/tests/goldens.h"
#include "gpu/shaders/tests/hlsl_oracle.h"

namespace gpu {
namespace {

TEST(PointSpriteGeometryShader, DeclarationsThenTheBody) {
  const std::string text = PointSpriteGeometryShader();
  const std::string declarations = EmitVertexOutputAndConstants();
  ASSERT_EQ(1337u, text.size());
  EXPECT_EQ(declarations, text.substr(0, declarations.size()));
  // One separating character stands between the two parts.
  EXPECT_EQ(declarations.size() + 1, text.find("[maxvertexcount"));
  golden::Expect("point_sprite", text);
  SKIP_WITHOUT_ORACLE();
  EXPECT_HLSL_COMPILES(text, oracle::Stage::Geometry);
}

}  // namespace
}  // namespace gpu
