#pragma once
// The pixel shader of a draw, from its pixel-shader key alone: texture-address
// operations and register combiners for a program, the fixed-function texture
// stages otherwise, and the shared fog, alpha-kill, alpha-test and epilogue.
#include <string>

namespace gpu {

struct PixelShaderKey;

std::string GeneratePixelShader(const PixelShaderKey& key);

}  // namespace gpu
