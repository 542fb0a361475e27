#pragma once
// The game's x87 math routines, done by the host's math library on the x87
// registers that X86Context holds as doubles. Platform-free: the overrides
// that export these live in x87_overrides.cpp.
#include <cstdint>

#include "runtime/x86.h"

namespace kernel::x87 {

// ST(0): the physical register the top index selects.
inline double& St0(X86Context& ctx) { return ctx.x87[ctx.x87_top & 7]; }

// The square root as the guest's fsqrt gives it: the processor's instruction
// for x >= 0 (so -0 stays -0), the library's sqrt (NaN) otherwise.
double Sqrt(double x);

// ST(0) = f(ST(0)) and the routine's return: esp rises by 4. Neither the top
// index nor any other register changes.
void ReplaceTop(X86Context& ctx, double (*f)(double));

// The game's power routine: x and y are doubles on the guest stack at esp + 4
// and esp + 12 (the caller removes them); pow(x, y) goes into ST(0) at the
// current top, and esp rises by 4.
void Power(X86Context& ctx, const uint8_t* guest_base);

}  // namespace kernel::x87
