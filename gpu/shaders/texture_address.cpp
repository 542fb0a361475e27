/*
 * Turns a texture unit's five-bit mode into HLSL statements that leave its texel in t<stage>.
 * EmitTextureAddressOps builds a coordinate from the interpolated tc set, an earlier texel or
 * dot-product rows, then hands it to the fetch emitters, which come back to EmitTexCoordAdjust for
 * 2D textures. Stages have to be emitted in ascending order, because later ones read the t and dp
 * variables that earlier ones declared.
 */
#include "gpu/shaders/texture_address.h"

#include "gpu/shader_keys.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/texture_fetch.h"

namespace gpu {
namespace {

std::string Texel(uint32_t stage, const std::string& value) {
  return FormatString("float4 t%u = ", stage) + value + ";\n";
}

// Stage 1 can read only t0, so it has no field. An inputTexture of 0x210000 makes stage 2 read t1
// and stage 3 read t2.
uint32_t SourceStage(const PixelShaderKey& key, uint32_t stage) {
  if (stage == 1) return 0;
  if (stage == 2) return (key.inputTexture >> 16) & 15;
  return (key.inputTexture >> 20) & 15;  // stages 3 and 0
}

// Stage 1 uses the lowest nibble. Stage 0 has no mapping and must return early, since stage - 1
// would wrap and give an invalid shift count.
uint32_t DotMapping(const PixelShaderKey& key, uint32_t stage) {
  return stage == 0 ? 0 : (key.dotMapping >> (4 * (stage - 1))) & 15;
}

}  // namespace

std::string EmitDotProductRow(uint32_t row, uint32_t coordinateStage, uint32_t mapping,
                              uint32_t source) {
  std::string mapped;
  switch (mapping) {
    case 1: mapped = FormatString("sbyte(t%u.rgb, 128, 128, 127)", source); break;
    case 2: mapped = FormatString("sbyte(t%u.rgb, -0.5, 255.5, 127.5)", source); break;
    case 3: mapped = FormatString("sbyte(t%u.rgb, 0, 256, 127)", source); break;
    default: mapped = FormatString("t%u.rgb", source); break;
  }
  // The suffix keeps two dots of one row apart: row 2 over tc3 becomes dp2n beside the dp2 taken
  // over tc2.
  return FormatString("float dp%u%s = dot(tc%u.xyz, %s);\n", row,
                      coordinateStage != row ? "n" : "", coordinateStage, mapped.c_str());
}

std::string EmitTexCoordAdjust(const TextureStageInfo& info, uint32_t stage,
                               const std::string& coordinate) {
  // The parentheses keep a compound coordinate whole under the division. The offset is added after
  // it, so texsize.zw is in normalised units.
  std::string a = "(" + coordinate + ")";
  if (info.linear) a += FormatString(" / texsize[%u].xy", stage);
  a += FormatString(" + texsize[%u].zw", stage);
  if (!(info.flags & 8)) return a;
  // The adjusted text appears three times, once as the value and once inside each derivative.
  return a + FormatString(" + rtshift[%u] * (", stage) + "ddx(" + a + ") + ddy(" + a + "))";
}

std::string EmitTextureAddressOps(const PixelShaderKey& key, uint32_t stage) {
  const uint32_t n = stage;
  const int ni = static_cast<int>(n);  // rows of earlier stages: n - 1, n - 2
  // Five bits per stage: stage 2 reads bits 10 to 14.
  const uint32_t mode = (key.textureModes >> (5 * n)) & 31;
  const TextureStageInfo& info = key.stageInfo[n];
  const std::string k = FormatString("tc%u", n);
  const uint32_t s = SourceStage(key, n);
  const uint32_t map = DotMapping(key, n);
  auto row = [&] { return EmitDotProductRow(n, n, map, s); };

  switch (mode) {
    case 0:
      return Texel(n, "float4(0,0,0,1)");
    case 1:
      // The key builder moves depth textures to mode 2; compare against 0 should one remain.
      if (info.depthClass != 0) return EmitShadowFetch(info, n, k, "0");
      return Texel(n, EmitFetchUv(info, n, FormatString("%s.xy / %s.w", k.c_str(), k.c_str())));
    case 2:
      if (info.depthClass != 0) {
        return EmitShadowFetch(info, n, k, FormatString("%s.z / %s.w", k.c_str(), k.c_str()));
      }
      return Texel(n, EmitFetchUvw(info, n, FormatString("%s.xyz / %s.w", k.c_str(), k.c_str())));
    case 3:
      return Texel(n, EmitFetchUvw(info, n, k + ".xyz"));
    case 4:
      return Texel(n, k);
    case 5: {
      // The texel is declared even though this mode only discards, so later code can still name
      // it. Each stage owns four bits of compareMode, x lowest: 0x10 makes stage 1 discard when
      // tc1.x >= 0, and its clear bits discard when y, z or w is below 0.
      std::string out = Texel(n, "0");
      static const char kComponents[] = "xyzw";
      for (uint32_t c = 0; c < 4; ++c) {
        const bool ge = (key.compareMode >> (4 * n + c)) & 1;
        out += FormatString("if (%s.%c %s 0) discard;\n", k.c_str(), kComponents[c],
                            ge ? ">=" : "<");
      }
      return out;
    }
    case 6:
    case 7: {
      // The source's blue and green become the offset pair, which the 2x2 matrix turns into u from
      // x and z and v from y and w.
      std::string out = FormatString("float2 duv%u = sbyte(t%u.bgr, 0, 256, 127).xy;\n", n, s);
      out += Texel(n, EmitFetchUv(info, n,
                                  FormatString("%s.xy + float2(dot(bumpmat[%u].xz, duv%u), "
                                               "dot(bumpmat[%u].yw, duv%u))",
                                               k.c_str(), n, n, n, n)));
      if (mode == 7) {
        out += FormatString("t%u *= bumplum[%u].x * t%u.r + bumplum[%u].y;\n", n, n, s, n);
      }
      return out;
    }
    case 9:
      // Needs the dp row of the previous stage, which modes 10 and 17 leave behind for this
      // purpose.
      return row() + Texel(n, EmitFetchUv(info, n, FormatString("float2(dp%d, dp%d)", ni - 1, ni)));
    case 10:
    case 17:
      return row() + Texel(n, "0");
    case 11: {
      // The third dot belongs to the next stage, whose statements come later, so its mapping and
      // source are read here. The shifts are those of stage 3, which ties this mode to stage 2.
      const uint32_t m3 = (key.dotMapping >> 8) & 15;
      const uint32_t s3 = (key.inputTexture >> 20) & 15;
      return row() + EmitDotProductRow(n, n + 1, m3, s3) +
             Texel(n, EmitFetchUvw(info, n,
                                   FormatString("float3(dp%d, dp%d, dp%dn)", ni - 1, ni, ni)));
    }
    case 12: {
      // The three rows form the normal, and the w components of the three coordinate sets form the
      // eye vector. Dividing by dot(nrm, nrm) lets the normal have any non-zero length: normal
      // (0,0,2) with eye (0,0,1) reflects to (0,0,1).
      std::string out = row();
      out += FormatString(
          "float3 nrm%d = float3(dp%d, dp%d, dp%d), eye%d = float3(tc%d.w, tc%d.w, tc%d.w);\n", ni,
          ni - 2, ni - 1, ni, ni, ni - 2, ni - 1, ni);
      out += FormatString(
          "float3 refl%u = 2 * nrm%u * dot(nrm%u, eye%u) / dot(nrm%u, nrm%u) - eye%u;\n", n, n, n,
          n, n, n, n);
      return out + Texel(n, EmitFetchUvw(info, n, FormatString("refl%u", n)));
    }
    case 13:
    case 14:
      return row() +
             Texel(n, EmitFetchUvw(info, n, FormatString("float3(dp%d, dp%d, dp%d)", ni - 2, ni - 1, ni)));
    case 15:
      return Texel(n, EmitFetchUv(info, n, FormatString("t%u.ar", s)));
    case 16:
      return Texel(n, EmitFetchUv(info, n, FormatString("t%u.gb", s)));
    default:  // 8 (BRDF) and 18-31: not rendered
      return Texel(n, "0");
  }
}

}  // namespace gpu
