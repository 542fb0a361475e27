#include "gpu/shaders/motion_shaders.h"

#include "gpu/shaders/shader_interface.h"

namespace gpu {
namespace {

constexpr char kConstants[] = "cbuffer VC : register(b0) { float4 c[192]; };";
constexpr char kBodyStart[] = "\n    int a0 = 0;\n";
constexpr char kBodyEnd[] = "\n    VOut o;\n";
constexpr char kJitter[] =
    "    if (oPos.w != 0 && oPos.w != 1) p.xy += float2(ext.w, zparams.w);\n";
constexpr char kReturn[] = "    return o;\n";

// Every constant operand of a translated program reads "(c[", indexed ones
// included; nothing else in a program body does.
std::string WithPreviousConstants(std::string body) {
  for (size_t at = body.find("(c["); at != std::string::npos; at = body.find("(c[", at + 4)) {
    body.replace(at, 3, "(cp[");
  }
  return body;
}

}  // namespace

std::string GenerateMotionVertexShader(const std::string& t) {
  const size_t d = t.find(kConstants);
  const size_t a = t.find(kBodyStart);
  const size_t e = t.find(kBodyEnd);
  const size_t j = t.find(kJitter);
  const size_t r = t.rfind(kReturn);
  if (d == std::string::npos || a == std::string::npos || e == std::string::npos ||
      j == std::string::npos || r == std::string::npos) {
    return "";
  }
  if (!(d < a && a < e && e < j && j < r)) return "";
  const std::string body = t.substr(a + 1, e - a);
  std::string out;
  out.reserve(t.size() * 2);
  out.append(t, 0, d);
  out += "cbuffer VC : register(b0) { float4 c[192]; float4 cp[192]; };";
  out.append(t, d + sizeof(kConstants) - 1, a - (d + sizeof(kConstants) - 1));
  // The program with the previous constants, in a scope of its own: only its position is kept.
  out += "    float4 vel_prev;\n    {\n";
  out += WithPreviousConstants(body);
  out += "    vel_prev = oPos;\n    }\n";
  out += body;
  out.append(t, e + 1, j - (e + 1));
  out += "    float2 vel_cur = p.xy;\n";
  out.append(t, j, r - j);
  // A screen-space vertex (w 0) of the previous frame counts as w 1.
  out +=
      "    float vel_w = vel_prev.w == 0 ? 1 : vel_prev.w;\n"
      "    o.tc0 = float4(vel_prev.xy * vel_w, vel_w, 0);\n"
      "    o.tc1 = float4(vel_cur * q.w, q.w, 0);\n";
  out.append(t, r, std::string::npos);
  return out;
}

std::string MotionPixelShaderText() {
  return EmitVertexOutputAndConstants() +
         "\nfloat4 main(VOut i) : SV_Target {\n"
         "    return float4(i.tc0.xy / i.tc0.z - i.tc1.xy / i.tc1.z, i.pos.z, 1);\n"
         "}\n";
}

}  // namespace gpu
