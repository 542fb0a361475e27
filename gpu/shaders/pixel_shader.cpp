/*
 * Assembles the HLSL text of a pixel shader from its key. Constants, helper functions and texture
 * declarations come first, then main, whose body is either the combiner program or the cascade of
 * texture stages. Both bodies work on names that the opening lines of main declare, such as v0,
 * v1, tc0 to tc3 and fogin. The closing lines read the final color from outc, so a body must leave
 * it there. Hooks can add text or replace parts along the way.
 */
#include "gpu/shaders/pixel_shader.h"

#include "gpu/shader_keys.h"
#include "gpu/shaders/combiners.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/texture_address.h"
#include "gpu/shaders/texture_stages.h"
#include "gpu/shaders/vertex_finishing.h"

namespace gpu {
namespace {

// Example: a component of 200/255 with lo 0, hi 256 and d 127 becomes (200 - 256) / 127, about
// -0.44.
constexpr char kSbyte[] =
    "\n// unorm to byte b, less lo under 128 or hi from 128, over d\n"
    "float3 sbyte(float3 u, float lo, float hi, float d) { float3 b = u * 255; return (b - (b >= "
    "128 ? hi : lo)) / d; }\n";
// Pins the text's length without the terminator; any edit that changes it must update the number.
static_assert(sizeof(kSbyte) - 1 == 177);

// In sharptap the two middle Catmull-Rom weights of each axis share one bilinear tap, which cuts
// sixteen reads to nine. At f = 0.5 the weights are -0.0625, 0.5625, 0.5625, -0.0625, so the
// shared tap has weight 1.125 and lies halfway between the texels. The negative outer weights can
// overshoot, hence the final clamp. In spreadtap the offsets are centered: n = 3 gives -1, 0, 1
// and n = 2 gives -0.5, 0.5. In alphatest alpha is rounded to a byte first, so 0.6 compares as
// 153.
constexpr char kFetchAndAlphaTest[] =
    "// local change: textures drawn magnified get a sharper Catmull-Rom filter than bilinear\n"
    "// (nine bilinear taps, clamped to the four nearest texels against ringing);\n"
    "// spreadtap averages a box of level-0 samples for render targets read several times\n"
    "float4 sharptap(Texture2D t, SamplerState s, float2 uv) {\n"
    "    float2 size;\n"
    "    t.GetDimensions(size.x, size.y);\n"
    "    float2 grow = fwidth(uv) * size;\n"
    "    float4 plain = t.Sample(s, uv);\n"
    "    if (ext.z == 0 || max(grow.x, grow.y) > 0.75) return plain;\n"
    "    float2 pos = uv * size;\n"
    "    float2 tc1 = floor(pos - 0.5) + 0.5;\n"
    "    float2 f = pos - tc1;\n"
    "    float2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));\n"
    "    float2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);\n"
    "    float2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));\n"
    "    float2 w3 = f * f * (-0.5 + 0.5 * f);\n"
    "    float2 w12 = w1 + w2;\n"
    "    float2 tc0 = (tc1 - 1.0) / size;\n"
    "    float2 tc3 = (tc1 + 2.0) / size;\n"
    "    float2 tc12 = (tc1 + w2 / w12) / size;\n"
    "    float4 sum = t.SampleLevel(s, float2(tc0.x, tc0.y), 0) * w0.x * w0.y;\n"
    "    sum += t.SampleLevel(s, float2(tc12.x, tc0.y), 0) * w12.x * w0.y;\n"
    "    sum += t.SampleLevel(s, float2(tc3.x, tc0.y), 0) * w3.x * w0.y;\n"
    "    sum += t.SampleLevel(s, float2(tc0.x, tc12.y), 0) * w0.x * w12.y;\n"
    "    sum += t.SampleLevel(s, float2(tc12.x, tc12.y), 0) * w12.x * w12.y;\n"
    "    sum += t.SampleLevel(s, float2(tc3.x, tc12.y), 0) * w3.x * w12.y;\n"
    "    sum += t.SampleLevel(s, float2(tc0.x, tc3.y), 0) * w0.x * w3.y;\n"
    "    sum += t.SampleLevel(s, float2(tc12.x, tc3.y), 0) * w12.x * w3.y;\n"
    "    sum += t.SampleLevel(s, float2(tc3.x, tc3.y), 0) * w3.x * w3.y;\n"
    "    float2 n0 = tc1 / size, n1 = (tc1 + 1.0) / size;\n"
    "    float4 a = t.SampleLevel(s, float2(n0.x, n0.y), 0), b = t.SampleLevel(s, float2(n1.x, n0.y), 0);\n"
    "    float4 c = t.SampleLevel(s, float2(n0.x, n1.y), 0), d = t.SampleLevel(s, float2(n1.x, n1.y), 0);\n"
    "    return clamp(sum, min(min(a, b), min(c, d)), max(max(a, b), max(c, d)));\n"
    "}\n"
    "float4 spreadtap(Texture2D t, SamplerState s, float2 uv, float4 w, float m) {\n"
    "    int n = (int)w.z;\n"
    "    float4 sum = 0;\n"
    "    for (int y = 0; y < n; y++) {\n"
    "        for (int x = 0; x < n; x++) {\n"
    "            float4 v = t.SampleLevel(s, uv + w.xy * (float2(x, y) - (n - 1) * 0.5), 0);\n"
    "            sum += float4(saturate(v.rgb * m), v.a);\n"
    "        }\n"
    "    }\n"
    "    return sum / (n * n);\n"
    "}\n"
    "void alphatest(float a) {\n"
    "    int f = (int)misc.y, v = (int)round(a * 255), r = (int)misc.x;\n"
    "    // f 0 never passes, 7 and any other value always\n"
    "    bool pass = f == 1 ? v < r : f == 2 ? v == r : f == 3 ? v <= r : f == 4 ? v > r :\n"
    "                f == 5 ? v != r : f == 6 ? v >= r : f != 0;\n"
    "    if (!pass) discard;\n"
    "}\n";
static_assert(sizeof(kFetchAndAlphaTest) - 1 == 2587);

// Declares all four stages, used or not, with the stage number as both texture and sampler
// register. The types must fit the calls emitted later: a depth class wins over the kind, because
// its fetch passes a comparison sampler.
void EmitDeclarations(std::string& out, const PixelShaderKey& key) {
  for (unsigned s = 0; s < 4; ++s) {
    const TextureStageInfo& info = key.stageInfo[s];
    const char* texture = "Texture2D";
    const char* sampler = "SamplerState";
    if (info.depthClass != 0) {
      texture = "Texture2D<float>";
      sampler = "SamplerComparisonState";
    } else if (info.kind == 2) {
      texture = "Texture3D";
    } else if (info.kind == 3) {
      texture = "TextureCube";
    }
    out += FormatString("%s tex%u : register(t%u);\n%s smp%u : register(s%u);\n", texture, s, s,
                        sampler, s, s);
  }
}

// Emits the texture operations of all stages first, then the alpha kills, then the combiners, so
// each kill tests the texel after the stage hook has had its turn.
void EmitProgramBody(std::string& out, const PixelShaderKey& key) {
  for (uint32_t s = 0; s < 4; ++s) {
    out += EmitTextureAddressOps(key, s);
    out += ActiveShaderHooks().StageText(key.stageInfo[s], s);
  }
  for (uint32_t s = 0; s < 4; ++s) {
    // Five bits per stage: stage 2 uses bits 10 to 14. The mask 0x1B below ignores bit 2, so modes
    // 0 and 4 are both skipped by the first test.
    const uint32_t mode = (key.textureModes >> (5 * s)) & 31;
    // No texel to test: no texture, pass-through, clip plane, dot ZW, dot product.
    if ((mode & 0x1B) == 0 || mode == 5 || mode == 10 || mode == 17) continue;
    if (key.alphaKillMask & (1u << s)) out += FormatString("if (t%u.a == 0) discard;\n", s);
  }
  out += EmitCombiners(key);
}

// Runs the stages in order on two running values, cur and tmp. cur starts as the diffuse color,
// which is therefore the result when stage 0 is off.
void EmitFixedFunctionBody(std::string& out, const PixelShaderKey& key) {
  out += "float4 cur = v0, tmp = 0;\n";
  for (uint32_t s = 0; s < 4; ++s) {
    const PixelShaderKey::Stage& stage = key.stages[s];
    // The first stage with a color operation below 2 ends the cascade; later stages are neither
    // fetched nor combined, even if their own operations are set.
    if (stage.colorOp < 2) break;
    const TextureStageInfo& info = key.stageInfo[s];
    const std::string coordinate = (key.projectedMask & (1u << s))
                                       ? FormatString("tc%u.xy / tc%u.w", s, s)
                                       : FormatString("tc%u.xy", s);
    const std::string adjusted = EmitTexCoordAdjust(info, s, coordinate);
    // The hook is asked only for cube maps without a depth class. An empty answer falls through to
    // the ordinary sample below.
    const std::string hooked =
        info.depthClass == 0 && info.kind == 3
            ? ActiveShaderHooks().FetchExpression(info, s, FormatString("tc%u.xyz", s))
            : std::string();
    // A depth fetch divides by w whatever the projected mask says, for the compared depth as well
    // as for the position.
    if (info.depthClass != 0) {
      out += FormatString("float4 t%u = shadow(tex%u, smp%u, ", s, s, s) +
             EmitTexCoordAdjust(info, s, FormatString("tc%u.xy / tc%u.w", s, s)) +
             FormatString(", tc%u.z / tc%u.w, %d, i.pos.xy, texsize[%u].xy);\n", s, s,
                          info.depthClass, s);
    } else if (!hooked.empty()) {
      out += FormatString("float4 t%u = ", s) + hooked + ";\n";
    } else if (info.kind == 1) {
      // Flag 4 selects the box average over the sharpened single fetch.
      if (info.flags & 4) {
        out += FormatString("float4 t%u = spreadtap(tex%u, smp%u, ", s, s, s) + adjusted +
               FormatString(", spread[%u], ", s) + ActiveShaderHooks().SpreadScale(info) + ");\n";
      } else {
        out += FormatString("float4 t%u = sharptap(tex%u, smp%u, ", s, s, s) + adjusted + ");\n";
      }
    } else if (info.kind == 2 || info.kind == 3) {
      out += FormatString("float4 t%u = tex%u.Sample(smp%u, tc%u.xyz);\n", s, s, s, s);
    } else {
      // A stage without a texture reads white, so modulating by it changes nothing.
      out += FormatString("float4 t%u = float4(1,1,1,1);\n", s);
    }
    // The hook text follows the fetch because it may work on the texel, and precedes the kill so
    // that the test sees its result.
    out += ActiveShaderHooks().StageText(info, s);
    if (key.alphaKillMask & (1u << s)) out += FormatString("if (t%u.a == 0) discard;\n", s);

    const std::string color = EmitTextureStageOp(
        stage.colorOp, EmitStageArgument(stage.colorArg1, s, false),
        EmitStageArgument(stage.colorArg2, s, false), EmitStageArgument(stage.colorArg0, s, false),
        s, false);
    // With alpha off, the value comes from cur even when the stage writes to tmp.
    const std::string alpha =
        stage.alphaOp < 2
            ? std::string("cur.a")
            : EmitTextureStageOp(stage.alphaOp, EmitStageArgument(stage.alphaArg1, s, true),
                                 EmitStageArgument(stage.alphaArg2, s, true),
                                 EmitStageArgument(stage.alphaArg0, s, true), s, true);
    // Color and alpha are both computed before the assignment, so the alpha expression still sees
    // the old cur. The braces let each stage declare c3 and c1 anew.
    out += "{ float3 c3 = saturate(" + color + "); float c1 = saturate(" + alpha + "); " +
           (stage.resultArg == 5 ? "tmp" : "cur") + " = float4(c3, c1); }\n";
  }
  // The secondary color is added after the last stage and before fog, so fog covers it too. A fog
  // factor of 1 keeps the surface color, 0 gives pure fog color, and alpha is not fogged.
  out += "cur.rgb = saturate(cur.rgb + v1.rgb);\n";
  out += "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n";
}

}  // namespace

// The order of the appended pieces matters: HLSL needs names declared before use, so the helpers
// and texture declarations must stand ahead of main.
std::string GeneratePixelShader(const PixelShaderKey& key) {
  std::string out = EmitVertexOutputAndConstants();
  out += kSbyte;
  out += ActiveShaderHooks().ShadowFunction();
  out += kFetchAndAlphaTest;
  EmitDeclarations(out, key);
  out += "float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {\n";
  out += "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n";
  out += key.twoSidedLighting ? "    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"
                              : "    float4 v0 = i.d0, v1 = i.d1;\n";
  // With misc.w at 0 the secondary color is black, so the sum at the end of the stage cascade adds
  // nothing.
  out += "    if (misc.w == 0) v1 = float4(0, 0, 0, 1);\n";
  out += "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n";
  if (key.hasProgram) {
    EmitProgramBody(out, key);
  } else {
    EmitFixedFunctionBody(out, key);
  }
  // The test comes before the epilogue hook, so it judges the alpha that the body produced.
  if (key.alphaTest) out += "alphatest(outc.a);\n";
  out += ActiveShaderHooks().PixelEpilogue();
  out += "return outc;\n}\n";
  // The edge outputs are worked into the finished text, so this has to be the last step.
  if (key.screenSpacePass) return AddScreenEdgeOutputs(std::move(out));
  return out;
}

}  // namespace gpu
