#pragma once
// The input record of a generated vertex shader and the head of its main:
// fed attributes under the ATTR semantics, converted where the host format
// cannot deliver the guest's value.
#include <cstdint>
#include <string>

namespace gpu {

// Leaves main open; the caller writes the body and the closing brace.
std::string EmitVertexInputs(uint16_t attributeMask, uint64_t inputKinds);

}  // namespace gpu
