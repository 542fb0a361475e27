/*
 * Composes HLSL expressions for one texture stage: EmitStageArgument turns an argument code into a
 * register read with its modifiers, and EmitTextureStageOp splices up to three of those into a
 * formula. The results mostly have neither a clamp nor outer parentheses, so code that embeds them
 * in a larger expression must add its own.
 */
#include "gpu/shaders/texture_stages.h"

#include "gpu/shaders/shader_interface.h"

namespace gpu {

std::string EmitStageArgument(uint32_t argument, uint32_t stage, bool alpha) {
  std::string n;
  switch (argument & 15) {
    case 0: n = "v0"; break;
    case 2: n = FormatString("t%u", stage); break;
    case 3: n = "tfactor"; break;
    case 4: n = "v1"; break;
    case 5: n = "tmp"; break;
    default: n = "cur"; break;
  }
  // Alpha replication comes before the complement, so 0x32 at stage 1 gives ((1 - (t1).aaaa)).rgb
  // for colour. The outer parentheses make the suffix apply to the whole expression.
  if (argument & 0x20) n = "(" + n + ").aaaa";
  if (argument & 0x10) n = "(1 - " + n + ")";
  return "(" + n + ")" + (alpha ? ".a" : ".rgb");
}

std::string EmitTextureStageOp(uint32_t operation, const std::string& a1, const std::string& a2,
                               const std::string& a0, uint32_t stage, bool alpha) {
  // Argument 1 without its ".rgb": the operations that add or scale by its alpha read B1.a.
  const std::string b1 = a1.size() < 4 ? a1 : a1.substr(0, a1.size() - 4);
  // For alpha arguments the four-character cut would damage the text, "(t0).a" becoming "(t", so
  // cases 18 to 21 return a1 without using b1.
  switch (operation) {
    case 2: return a1;
    case 3: return a2;
    case 4: return a1 + " * " + a2;
    case 5: return a1 + " * " + a2 + " * 2";
    case 6: return a1 + " * " + a2 + " * 4";
    case 7: return a1 + " + " + a2;
    case 8: return a1 + " + " + a2 + " - 0.5";
    case 9: return "(" + a1 + " + " + a2 + " - 0.5) * 2";
    case 10: return a1 + " - " + a2;
    case 11: return a1 + " + " + a2 + " * (1 - " + a1 + ")";
    // Argument 2 goes first, so a weight of 1 selects argument 1.
    case 12: return "lerp(" + a2 + ", " + a1 + ", v0.a)";
    case 13: return "lerp(" + a2 + ", " + a1 + ", cur.a)";
    case 14: return FormatString("lerp(%s, %s, t%u.a)", a2.c_str(), a1.c_str(), stage);
    case 15: return "lerp(" + a2 + ", " + a1 + ", tfactor.a)";
    case 16: return FormatString("%s + %s * (1 - t%u.a)", a1.c_str(), a2.c_str(), stage);
    case 18: return alpha ? a1 : a1 + " + " + a2 + " * " + b1 + ".a";
    case 19: return alpha ? a1 : a1 + " * " + a2 + " + " + b1 + ".a";
    case 20: return alpha ? a1 : a1 + " + " + a2 + " * (1 - " + b1 + ".a)";
    case 21: return alpha ? a1 : "(1 - " + a1 + ") * " + a2 + " + " + b1 + ".a";
    case 22:
      if (!alpha) {
        // Inputs from 0 to 1 are expanded to -1 to 1 before the dot, which gives one scalar for
        // all three colour channels.
        return FormatString("saturate(dot((%s - 0.5) * 2, (%s - 0.5) * 2))", a1.c_str(),
                            a2.c_str());
      }
      // Scalars: the product of the two expanded alphas, the one-component form of the dot.
      return FormatString("saturate((%s - 0.5) * 2 * ((%s - 0.5) * 2))", a1.c_str(), a2.c_str());
    case 23: return a0 + " + " + a1 + " * " + a2;
    case 24: return "lerp(" + a2 + ", " + a1 + ", " + a0 + ")";
    default: return alpha ? "cur.a" : "cur.rgb";  // 0, 1 (disable), 17, 25 and above
  }
}

}  // namespace gpu
