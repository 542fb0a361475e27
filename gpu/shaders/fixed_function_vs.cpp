/*
 * Writes the HLSL text of a vertex shader that stands in for the fixed-function pipeline. The text
 * is built front to back: declarations and preamble, position and normal, colors, texture
 * coordinates, fog, then the epilogue that fills the output. The steps are tied together by names
 * inside the text: lighting and coordinate generation read vp and vn, so these must be emitted
 * first. Pretransformed draws declare neither, and therefore skip lighting and coordinate
 * generation and end with another epilogue.
 */
#include "gpu/shaders/fixed_function_vs.h"

#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/vertex_inputs.h"
#include "gpu/shaders/vertex_program.h"

namespace gpu {
namespace {

constexpr uint32_t LightingOn = 1, LightingSpecular = 2, LightingLocalViewer = 4,
                   LightingNormalize = 8;

// Bit r of the mask says whether the draw feeds input register r. Emitting a default for an unfed
// register keeps the text from naming an input that was not declared for it.
struct Registers {
  uint16_t mask;
  bool Has(int r) const { return (mask >> r) & 1; }
  // The input register, or its default when the draw does not feed it.
  std::string Get(int r, const char* fallback) const {
    return Has(r) ? FormatString("i.v%d", r) : std::string(fallback);
  }
};

void Line(std::string& out, const std::string& statement) {
  out += "    ";
  out += statement;
  out += '\n';
}

void EmitLighting(std::string& out, const Registers& regs, const FixedFunctionKey& key) {
  const uint32_t lighting = key.lighting;
  // Picks the vertex color or the material row for one term. A source of 1 or 2 counts only if
  // register 3 or 4 is fed; otherwise the material row stays in use. With lighting 0x101, shift 8
  // yields source 1, so md is i.v3, or mat[0] without that register.
  auto material = [&](uint32_t shift, const char* own) {
    const uint32_t source = (lighting >> shift) & 3;
    if (source == 1 && regs.Has(3)) return std::string("i.v3");
    if (source == 2 && regs.Has(4)) return std::string("i.v4");
    return std::string(own);
  };
  Line(out, "float4 md = " + material(8, "mat[0]") + ", ms = " + material(10, "mat[2]") +
                ", ma = " + material(12, "mat[1]") + ", me = " + material(14, "mat[3]") + ";");
  Line(out, "float3 la = 0, ld = 0, ls = 0;");
  // A local viewer gets a separate direction per vertex, from the vertex back to the view-space
  // origin; otherwise one constant direction serves the whole draw.
  Line(out, (lighting & LightingLocalViewer) ? "float3 eye = -normalize(vp);"
                                             : "float3 eye = float3(0, 0, 1);");
  for (int k = 0; k < 8; ++k) {
    const uint32_t kind = (key.lightKinds >> (2 * k)) & 3;
    if (kind == 0) continue;
    // Each light takes seven rows of lt: diffuse, specular, ambient, position with range in w,
    // direction with the spot exponent in w, attenuation factors, spot limits. Light 2 starts at
    // row 14, so its position is in row 17.
    const int row = 7 * k;
    // The braces give each light its own scope; without them a second light would declare l and
    // att again.
    Line(out, "{");
    out += "        float3 l;\n";
    out += "        float att = 1;\n";
    if (kind == 3) {
      out += FormatString("        l = -normalize(lt[%d].xyz);\n", row + 4);
    } else {
      out += FormatString(
          "        float3 d = lt[%d].xyz - vp;\n        float dist = length(d);\n"
          "        l = d / max(dist, 1e-6);\n",
          row + 3);
      // Beyond the range the light adds nothing. Within it, factors 1, 0, 0.25 at distance 2 give
      // 1 / (1 + 0 + 1) = 0.5. The lower bound of 1e-6 prevents a division by zero when all
      // factors are 0.
      out += FormatString(
          "        att = dist > lt[%d].w ? 0 : 1 / max(lt[%d].x + lt[%d].y * dist + lt[%d].z * "
          "dist * dist, 1e-6);\n",
          row + 3, row + 5, row + 5, row + 5);
    }
    if (kind == 2) {
      out += FormatString("        float rho = dot(-l, normalize(lt[%d].xyz));\n", row + 4);
      // Full strength above limit x, none at or below limit y, a power curve between. Limits 0.9
      // and 0.8 with rho 0.85 and exponent 1 give 0.5. If both limits are equal, the first two
      // tests cover every rho, so the quotient with the zero divisor is not selected.
      out += FormatString(
          "        att *= rho > lt[%d].x ? 1 : rho <= lt[%d].y ? 0 : pow(saturate((rho - "
          "lt[%d].y) / (lt[%d].x - lt[%d].y)), lt[%d].w);\n",
          row + 6, row + 6, row + 6, row + 6, row + 6, row + 4);
    }
    out += FormatString("        la += att * lt[%d].rgb;\n", row + 2);
    out += "        float nl = dot(vn, l);\n";
    out += FormatString("        ld += att * lt[%d].rgb * max(nl, 0);\n", row);
    // The highlight is limited to vertices facing the light, since the half vector alone could
    // still give one on the far side.
    if (lighting & LightingSpecular) {
      out += FormatString(
          "        if (nl > 0) ls += att * lt[%d].rgb * pow(max(dot(vn, normalize(l + eye)), 0), "
          "mat[4].x);\n",
          row + 1);
    }
    Line(out, "}");
  }
  Line(out, "oD0 = float4(me.rgb + ma.rgb * (amb.rgb + la) + md.rgb * ld, md.a);");
  Line(out, (lighting & LightingSpecular) ? "oD1 = float4(ms.rgb * ls, ms.a);"
                                          : "oD1 = float4(0,0,0,0);");
}

// Writes oT0 to oT3, one per stage. Several stages may read the same coordinate set, because the
// register comes from the index in the key, not from the stage number.
void EmitTexCoords(std::string& out, const Registers& regs, bool pretransformed,
                   const FixedFunctionKey& key) {
  for (int s = 0; s < 4; ++s) {
    const uint32_t word = key.texStage[s];
    const int i = word & 3;
    const uint32_t generation = (word >> 4) & 7;
    const uint32_t count = (word >> 8) & 7;
    const bool projected = (word >> 11) & 1;
    const uint32_t components = (word >> 12) & 7;
    const std::string source = regs.Get(9 + i, "float4(0,0,0,1)");
    if (pretransformed || (generation == 0 && count == 0)) {
      out += FormatString("    oT%d = %s;\n", s, source.c_str());
      continue;
    }
    std::string value;
    switch (generation) {
      case 1: value = "float4(vn, 1)"; break;
      case 2: value = "float4(vp, 1)"; break;
      case 3: value = "float4(reflect(normalize(vp), vn), 1)"; break;
      default:
        // The 1 goes right after the last supplied component, so that the matrix row at that place
        // acts as the translation. Two components become (x, y, 1, 0), which adds row 2 of tm and
        // leaves row 3 out.
        switch (components) {
          case 3: value = FormatString("float4(%s.xyz, 1)", source.c_str()); break;
          case 2: value = FormatString("float4(%s.xy, 1, 0)", source.c_str()); break;
          case 1: value = FormatString("float4(%s.x, 1, 0, 0)", source.c_str()); break;
          default: value = source; break;
        }
        break;
    }
    if (count == 0) {
      out += FormatString("    oT%d = %s;\n", s, value.c_str());
      continue;
    }
    out += FormatString("    {\n        float4 tc = mul(%s, tm[%d]);\n", value.c_str(), s);
    if (!projected) {
      out += FormatString("        oT%d = float4(tc.xy, %s, 1);\n", s, count >= 3 ? "tc.z" : "0");
    } else {
      // The last transformed component becomes the divisor.
      out += FormatString("        oT%d = float4(tc.xy, tc.z, tc[%u]);\n", s,
                          (count < 4 ? count : 4) - 1);
    }
    out += "    }\n";
  }
}

}  // namespace

std::string GenerateFixedFunctionVertexShader(uint16_t attributeMask, bool pretransformed,
                                              uint64_t inputKinds, const FixedFunctionKey& key) {
  const Registers regs{attributeMask};
  std::string out = EmitVertexOutputAndConstants();
  out += vp::Prelude();
  out += EmitVertexInputs(attributeMask, inputKinds);
  out += vp::RegisterPreamble();

  bool lit = false;
  if (pretransformed) {
    Line(out, "float4 rhw = " + regs.Get(0, "float4(0,0,0,1)") + ";");
    // The fourth component is a reciprocal, so 0.5 gives w 2; a zero is taken as w 1 to avoid
    // dividing by it.
    Line(out, "float w = rhw.w == 0 ? 1 : 1 / rhw.w;");
    Line(out, "oPos = float4(rhw.xy, rhw.z / surf.z, w);");
  } else {
    Line(out, "float4 ip = float4(" + regs.Get(0, "float4(0,0,0,1)") + ".xyz, 1);");
    // The precise qualifier stops optimizations that could change the position's rounding from one
    // shader to another, which would show when the same geometry is drawn twice at equal depth.
    Line(out, "precise float4 cp = mul(ip, wvp);");
    Line(out, "float3 vp = mul(ip, wv).xyz;");
    Line(out, "float3 vn = mul(float4(" + regs.Get(2, "float4(0,0,0,0)") + ".xyz, 0), wvn).xyz;");
    // A zero normal, which is also the default for an unfed register, is left as it is because
    // normalizing it would divide by zero.
    if (key.lighting & LightingNormalize) Line(out, "vn = dot(vn, vn) > 0 ? normalize(vn) : vn;");
    if (key.lighting & LightingOn) {
      EmitLighting(out, regs, key);
      lit = true;
    }
  }
  if (!lit) {
    Line(out, "oD0 = " + regs.Get(3, "float4(1,1,1,1)") + ";");
    Line(out, "oD1 = " + regs.Get(4, "float4(0,0,0,0)") + ";");
  }
  Line(out, "oB0 = oD0;");
  Line(out, "oB1 = oD1;");
  EmitTexCoords(out, regs, pretransformed, key);
  Line(out, "oFog = " + regs.Get(5, "float4(0,0,0,0)") + ";");

  if (pretransformed) {
    out += vp::ScreenSpaceEpilogue();
    return out;
  }
  // Snaps positions on the last half pixel to the edge: at target width 640, a vertex at x 639.5
  // lies within the tolerance and gets cp.x = cp.w, which is 640. This happens only while surf.w
  // is 0.
  static const char kEpilogue[] =
      "    VOut o;\n"
      "    // like the pretransformed ones, target sized passes end half a console pixel short of "
      "the far edges\n"
      "    float2 sp = (float2(cp.x, -cp.y) / cp.w + 1) * 0.5 * surf.xy;\n"
      "    if (surf.w == 0 && abs(sp.x - (surf.x - 0.5)) < 1e-3) cp.x = cp.w;\n"
      "    if (surf.w == 0 && abs(sp.y - (surf.y - 0.5)) < 1e-3) cp.y = -cp.w;\n"
      "    o.pos = cp;\n"
      "    o.d0 = saturate(oD0);\n"
      "    o.d1 = saturate(oD1);\n"
      "    o.b0 = o.d0;\n"
      "    o.b1 = o.d1;\n"
      "    o.tc0 = oT0;\n"
      "    o.tc1 = oT1;\n"
      "    o.tc2 = oT2;\n"
      "    o.tc3 = oT3;\n"
      "    o.fogamt = fogfactor(abs(cp.z));\n"
      "    return o;\n"
      "}\n";
  out += kEpilogue;
  return out;
}

}  // namespace gpu
