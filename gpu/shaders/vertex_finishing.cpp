/*
 * Patches finished HLSL text in two independent passes, one for depth and one for screen-edge
 * snapping. Both look for the line that assigns cp to o.pos, and since insertions leave the anchor
 * intact, either pass can run first.
 */
#include "gpu/shaders/vertex_finishing.h"

#include <cstring>

#include "gpu/shaders/shader_interface.h"

namespace gpu {

void ReplaceText(std::string& text, const char* anchor, const char* before, const char* after) {
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return;
  // The later insertion goes first, so the position found for the earlier one stays valid.
  text.insert(at + std::strlen(anchor), after);
  text.insert(at, before);
}

void InsertAfterText(std::string& text, const char* anchor, const char* insertion) {
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return;
  text.insert(at + std::strlen(anchor), insertion);
}

std::string ApplyReversedClip(std::string text) {
  static const char kFunction[] =
      "float ReversedClip(float wz, float w) {\n"
      "    if (zparams.x != 0) return zparams.x * (zparams.y - (w + zparams.z));\n"
      "    return wz - zparams.z * w;\n"
      "}\n";
  // Any edit that changes the function's length fails to compile until this count is updated.
  static_assert(sizeof(kFunction) - 1 == 147);
  if (text.size() >= 10) ReplaceText(text, "VOut main(", kFunction, "");
  // This path relies on the generated code having wz in scope already; the cp path below declares
  // its own.
  InsertAfterText(text, "    o.pos = q;\n", "    o.pos.z = ReversedClip(wz, q.w);\n");
  InsertAfterText(text, "    o.pos = cp;\n",
                  "    precise float wz = dot(ip, wvp._m03_m13_m23_m33 - wvp._m02_m12_m22_m32);\n"
                  "    o.pos.z = ReversedClip(wz, cp.w);\n");
  return text;
}

std::string AddScreenEdgeOutputs(std::string text) {
  ReplaceText(text, "    float fogamt : TEXCOORD4;\n", "",
              "    noperspective float4 e : TEXCOORD5;\n");
  // The position is stored before the x snap and again after the y snap, so e.zw - e.xy is the
  // shift: with surf.x 640, 639.5 moves to 640 and gives 0.5.
  ReplaceText(text, "    if (surf.w == 0 && abs(p.x - (surf.x - 0.5)) < 1e-3) p.x = surf.x;\n",
              "    o.e.xy = p.xy;\n", "");
  ReplaceText(text, "    if (surf.w == 0 && abs(p.y - (surf.y - 0.5)) < 1e-3) p.y = surf.y;\n", "",
              "    o.e.zw = p.xy;\n");
  ReplaceText(text, "    o.pos = cp;\n",
              "    o.e = float4(sp, (float2(cp.x, -cp.y) / cp.w + 1) * 0.5 * surf.xy);\n", "");
  // The shift divided by e's gradient is a distance in pixels, which scales the derivative of t. A
  // zero shift adds nothing.
  ReplaceText(text, "float4 main(VOut i, bool front",
              "float4 unstretch(float4 t, float4 e) {\n"
              "    float2 d = e.zw - e.xy, g = float2(ddx(e.x), ddy(e.y));\n"
              "    return t + (d.x ? d.x / g.x * ddx(t) : 0) + (d.y ? d.y / g.y * ddy(t) : 0);\n"
              "}\n",
              "");
  for (int k = 0; k < 4; ++k) {
    const std::string read = FormatString("i.tc%d", k);
    const size_t at = text.find(read);
    if (at == std::string::npos) continue;
    // Each name is searched once, so the read now inside the call is not wrapped again.
    text.replace(at, read.size(), "unstretch(" + read + ", i.e)");
  }
  return text;
}

}  // namespace gpu
