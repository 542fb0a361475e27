#include "kernel/x87_math.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace kernel::x87 {

double Sqrt(double x) {
  // sqrtsd itself rather than std::sqrt, so no errno path and the exact
  // rounding of the instruction the guest asked for.
  if (x >= 0.0) return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
  return std::sqrt(x);
}

void ReplaceTop(X86Context& ctx, double (*f)(double)) {
  double& top = St0(ctx);
  top = f(top);
  ctx.esp += 4;
}

void Power(X86Context& ctx, const uint8_t* guest_base) {
  double x, y;
  std::memcpy(&x, guest_base + uint32_t(ctx.esp + 4), 8);
  std::memcpy(&y, guest_base + uint32_t(ctx.esp + 12), 8);
  St0(ctx) = std::pow(x, y);
  ctx.esp += 4;
}

}  // namespace kernel::x87
