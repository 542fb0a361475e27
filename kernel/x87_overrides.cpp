// The game's x87 math routines, replaced by the host's math library. The
// routines take their operand in ST(0) and leave the result there; the game
// has two copies each of arcsine and arccosine.
#include <cmath>

#include "kernel/x87_math.h"
#include "runtime/override.h"

namespace {

using kernel::x87::ReplaceTop;

double Sine(double x) { return std::sin(x); }
double Cosine(double x) { return std::cos(x); }
double Tangent(double x) { return std::tan(x); }
double Arcsine(double x) { return std::asin(x); }
double Arccosine(double x) { return std::acos(x); }
double Arctangent(double x) { return std::atan(x); }
double NaturalLog(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }

}  // namespace

VARNIX_OVERRIDE(sub_FFFF0082) { ReplaceTop(ctx, Sine); }
VARNIX_OVERRIDE(sub_FFFF007F) { ReplaceTop(ctx, Cosine); }
VARNIX_OVERRIDE(sub_FFFF0084) { ReplaceTop(ctx, Tangent); }
VARNIX_OVERRIDE(sub_004253D5) { ReplaceTop(ctx, Arcsine); }
VARNIX_OVERRIDE(sub_004253B8) { ReplaceTop(ctx, Arcsine); }
VARNIX_OVERRIDE(sub_00425309) { ReplaceTop(ctx, Arccosine); }
VARNIX_OVERRIDE(sub_004252EC) { ReplaceTop(ctx, Arccosine); }
VARNIX_OVERRIDE(sub_FFFF007E) { ReplaceTop(ctx, Arctangent); }
VARNIX_OVERRIDE(sub_FFFF0083) { ReplaceTop(ctx, kernel::x87::Sqrt); }
VARNIX_OVERRIDE(sub_FFFF0080) { ReplaceTop(ctx, NaturalLog); }
VARNIX_OVERRIDE(sub_FFFF0081) { ReplaceTop(ctx, Log10); }
VARNIX_OVERRIDE(sub_00416620) { kernel::x87::Power(ctx, base); }
