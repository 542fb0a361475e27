// The two spellings that Microsoft's HLSL compiler takes and vkd3d's does
// not, rewritten before vkd3d compiles a shader: the infinity literal `1.#INF`
// (as `asfloat(0x7f800000)`) and the identifier `pass` (an effects keyword to
// vkd3d). Comments are copied as they stand. Platform-free.
#pragma once

#include <string>
#include <string_view>

namespace d3dcompiler {

std::string RewriteForVkd3d(std::string_view source);

}  // namespace d3dcompiler
