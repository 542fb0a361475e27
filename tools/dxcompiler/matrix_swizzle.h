#pragma once
// glslang's HLSL front end parses a multi-component matrix swizzle
// (m._m03_m13 or m._14_24) but cannot generate code for it: it reports
// "Missing functionality: matrix swizzle" and emits invalid SPIR-V. Reading
// the same components one by one into a vector constructor means the same and
// compiles, so the compile rewrites such reads before glslang sees them.
#include <string>

namespace dxcompiler {

// Rewrites every multi-component matrix swizzle that is read (not assigned)
// and whose matrix is declared in the text as a scalar-typed matrix
// (float4x4 m, int2x3 n[2], ...); everything else is left as it stands.
std::string ExpandMatrixSwizzles(const std::string& source);

}  // namespace dxcompiler
