#pragma once
// Translation of NV2A vertex programs into HLSL vertex shaders: one block per
// instruction over emulated registers, then an epilogue that turns the
// program's screen-space position into clip space.
#include <cstdint>
#include <string>
#include <vector>

namespace gpu {

// attributeMask: bit r when input register r is fed; inputKinds: 4-bit
// conversion kind per input register.
std::string TranslateVertexProgram(const std::vector<uint32_t>& words, uint16_t attributeMask,
                                   uint64_t inputKinds);

// Whether z and w of the position each come from exactly one DP4 or DPH and
// any other z write applies the viewport constants: then the exact reversed
// depth can be computed from the tracked vectors and rows.
bool FindViewportTail(const std::vector<uint32_t>& words);

namespace vp {
// Texts shared with the fixed-function vertex shader.
const std::string& Prelude();
const std::string& RegisterPreamble();
const std::string& ScreenSpaceEpilogue();
}  // namespace vp

}  // namespace gpu
