#pragma once
// The vertex shader of a draw without a vertex program: the guest's
// fixed-function transform, lighting, texture-coordinate generation and
// texture transforms, rebuilt from the fixed-function key alone.
#include <cstdint>
#include <string>

#include "gpu/shaders/fixed_function_key.h"

namespace gpu {

std::string GenerateFixedFunctionVertexShader(uint16_t attributeMask, bool pretransformed,
                                              uint64_t inputKinds, const FixedFunctionKey& key);

}  // namespace gpu
