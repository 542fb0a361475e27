#pragma once
// Expression texts of the vertex-program translation: source operands and
// the MAC and ILU operations. Every expression is a float4.
#include <cstdint>
#include <string>

namespace gpu {

// Operand 0 is A, 1 B, 2 C of the instruction's four words.
std::string FormatVertexOperand(const uint32_t* words, int operand, uint16_t attributeMask);
std::string FormatVertexInstruction(unsigned mac, const std::string& a, const std::string& b,
                                    const std::string& c);
// The ILU expression over operand C; empty for ILU operation 0.
std::string FormatVertexIlu(unsigned ilu, const std::string& c);

}  // namespace gpu
