/*
 * Builds the HLSL expression text for the parts of one vertex-program instruction.
 * FormatVertexOperand turns a source operand into a parenthesised, swizzled float4, and the other
 * two functions splice such strings into a MAC or an ILU expression. No state is kept between
 * calls. The names written here, such as R3, oPos, a0 and the mac_ and ilu_ helpers, must be
 * declared by the shader text around the expression.
 */
#include "gpu/shaders/vertex_operations.h"

#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/vertex_microcode.h"

namespace gpu {

std::string FormatVertexOperand(const uint32_t* words, int operand, uint16_t attributeMask) {
  const vp::Instruction in{words};
  uint32_t sel[4];
  for (int c = 0; c < 4; ++c) sel[c] = in.Swizzle(operand, c);
  // The scalar ILU operations read one component of C, replicated; a paired
  // MAC operation sees the same replicated C.
  if (operand == 2 && in.Ilu() >= vp::IluRcp && in.Ilu() <= vp::IluLog) {
    // A C swizzle of wzyx becomes wwww here, so the .x that FormatVertexIlu appends picks w.
    sel[1] = sel[2] = sel[3] = sel[0];
  }
  std::string reg;
  switch (in.Kind(operand)) {
    case vp::KindInput: {
      const uint32_t r = in.InputIndex();
      if (attributeMask & (1u << r)) {
        reg = FormatString("i.v%u", r);
      } else {
        // An input the draw does not feed: white for the diffuse colour.
        reg = r == 3 ? "float4(1,1,1,1)" : "float4(0,0,0,1)";
      }
      break;
    }
    case vp::KindTemporary: {
      const uint32_t r = in.Register(operand);
      reg = r == 12 ? std::string("oPos") : FormatString("R%u", r);
      break;
    }
    default:  // constant; kind 0 reads as one too
      // With a constant index of 190 and a0 at 5, the sum 195 is clamped to 191.
      reg = in.Relative() ? FormatString("c[clamp(a0 + %u, 0, 191)]", in.ConstantIndex())
                          : FormatString("c[%u]", in.ConstantIndex());
      break;
  }
  static const char kLetters[] = "xyzw";
  // The outer parentheses let callers append a further swizzle to a negated operand, as in
  // (-(R3).xxyw).xyz.
  return FormatString("(%s(%s).%c%c%c%c)", in.Negate(operand) ? "-" : "", reg.c_str(),
                      kLetters[sel[0]], kLetters[sel[1]], kLetters[sel[2]], kLetters[sel[3]]);
}

std::string FormatVertexInstruction(unsigned mac, const std::string& a, const std::string& b,
                                    const std::string& c) {
  switch (mac) {
    case vp::MacMov:
    case vp::MacArl:
      return a;
    case vp::MacMul:
      return "mac_mul(" + a + ", " + b + ")";
    case vp::MacAdd:
      // The second addend comes from operand C; B plays no part in an ADD.
      return "(" + a + " + " + c + ")";
    case vp::MacMad:
      return "(mac_mul(" + a + ", " + b + ") + " + c + ")";
    case vp::MacDp3:
      return "dot(" + a + ".xyz, " + b + ".xyz).xxxx";
    case vp::MacDph:
      // A's own w is replaced by 1, so B's w is added unscaled.
      return "dot(float4(" + a + ".xyz, 1), " + b + ").xxxx";
    case vp::MacDp4:
      return "dot(" + a + ", " + b + ").xxxx";
    case vp::MacDst:
      return "float4(1, " + a + ".y * " + b + ".y, " + a + ".z, " + b + ".w)";
    case vp::MacMin:
      return "min(" + a + ", " + b + ")";
    case vp::MacMax:
      return "max(" + a + ", " + b + ")";
    case vp::MacSlt:
      return "(float4)(" + a + " < " + b + ")";
    case vp::MacSge:
      return "(float4)(" + a + " >= " + b + ")";
    default:
      // An operation not listed still yields a float4, so the assignment built around it compiles.
      return "(float4)0";
  }
}

std::string FormatVertexIlu(unsigned ilu, const std::string& c) {
  switch (ilu) {
    case vp::IluMov: return c;
    case vp::IluRcp: return "ilu_rcp(" + c + ".x)";
    case vp::IluRcc: return "ilu_rcc(" + c + ".x)";
    case vp::IluRsq: return "ilu_rsq(" + c + ".x)";
    case vp::IluExp: return "ilu_exp(" + c + ".x)";
    case vp::IluLog: return "ilu_log(" + c + ".x)";
    case vp::IluLit: return "ilu_lit(" + c + ")";
    default: return {};
  }
}

}  // namespace gpu
