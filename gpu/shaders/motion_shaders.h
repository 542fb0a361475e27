#pragma once
// The shaders of the motion-vector pass: the object's own translated vertex
// shader, rewritten to run its program a second time with the previous
// frame's constants, and the pixel shader that writes the difference of the
// two screen positions and the depth. Pure text functions, no cache.
#include <string>

namespace gpu {

// The motion vertex shader of a translated, reversed-clip vertex program
// text; "" when that text lacks the lines the rewrite is anchored on.
std::string GenerateMotionVertexShader(const std::string& vertexShaderText);
// The motion pixel shader.
std::string MotionPixelShaderText();

}  // namespace gpu
