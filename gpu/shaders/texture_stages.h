#pragma once
// Expressions of the fixed-function texture stages: one argument, and one
// colour or alpha operation over three argument texts.
#include <cstdint>
#include <string>

namespace gpu {

std::string EmitStageArgument(uint32_t argument, uint32_t stage, bool alpha);
// Arguments in parameter order 1, 2, 0, made by EmitStageArgument with the same alpha.
std::string EmitTextureStageOp(uint32_t operation, const std::string& argument1,
                               const std::string& argument2, const std::string& argument0,
                               uint32_t stage, bool alpha);

}  // namespace gpu
