/*
 * Compares the HLSL text for texture coordinates and fetches with exact strings, so even a changed
 * space or bracket fails. The tests go from small pieces to whole statements: coordinate
 * adjustment, fetch expressions, the shadow statement and dot product rows, then
 * EmitTextureAddressOps, whose output contains those same pieces. Its behaviour for a stage comes
 * from a pixel shader key that packs each stage's mode, source and dot mapping into shared words.
 * The same stage can therefore be driven through each mode by changing a single field.
 */
#include <gtest/gtest.h>

#include <string>

#include "gpu/shader_keys.h"
#include "gpu/shaders/texture_address.h"
#include "gpu/shaders/texture_fetch.h"

namespace gpu {
namespace {

// Kind 1 with the other fields zero: coordinates are not divided by the texture size and the fetch
// is a sharptap.
constexpr TextureStageInfo k2D{1, 0, 0, 0};

TEST(TexCoordAdjust, LinearRenderTargetAndPlain) {
  EXPECT_EQ("(tc0.xy) + texsize[0].zw", EmitTexCoordAdjust(k2D, 0, "tc0.xy"));
  // With the second and last fields set, the coordinate is divided by texsize.xy, so 64 on a size
  // of 128 becomes 0.5, and the zw offset follows. The whole adjusted expression is then repeated
  // inside ddx and ddy, because the rtshift term scales the screen derivatives of the final
  // coordinate.
  EXPECT_EQ(
      "(tc1.xy) / texsize[1].xy + texsize[1].zw + rtshift[1] * (ddx((tc1.xy) / texsize[1].xy + "
      "texsize[1].zw) + ddy((tc1.xy) / texsize[1].xy + texsize[1].zw))",
      EmitTexCoordAdjust({1, 1, 0, 8}, 1, "tc1.xy"));
}

TEST(TextureFetch, ByKind) {
  // U and W stand for any coordinate text. Kind 1 drops the third component of W through .xy, and
  // a last field of 4 turns sharptap into spreadtap. Given two components, kind 2 fills the third
  // with 0 and kind 3 with 1. Kinds 0 and 4 sample nothing and yield opaque black.
  const struct {
    TextureStageInfo info;
    const char* uv;
    const char* uvw;
  } cases[] = {
      {{1, 0, 0, 0}, "sharptap(tex1, smp1, (U) + texsize[1].zw)",
       "sharptap(tex1, smp1, ((W).xy) + texsize[1].zw)"},
      {{1, 0, 0, 4}, "spreadtap(tex1, smp1, (U) + texsize[1].zw, spread[1], 1)",
       "spreadtap(tex1, smp1, ((W).xy) + texsize[1].zw, spread[1], 1)"},
      {{2, 0, 0, 0}, "tex1.Sample(smp1, float3(U, 0))", "tex1.Sample(smp1, W)"},
      {{3, 0, 0, 0}, "tex1.Sample(smp1, float3(U, 1))", "tex1.Sample(smp1, W)"},
      {{0, 0, 0, 0}, "float4(0,0,0,1)", "float4(0,0,0,1)"},
      {{4, 0, 0, 0}, "float4(0,0,0,1)", "float4(0,0,0,1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.uv, EmitFetchUv(c.info, 1, "U")) << int(c.info.kind);
    EXPECT_EQ(c.uvw, EmitFetchUvw(c.info, 1, "W")) << int(c.info.kind);
  }
}

TEST(TextureFetch, ShadowStatement) {
  // The third field, here 2, is passed on as the fifth argument of shadow, and the caller's depth
  // expression goes in unchanged.
  EXPECT_EQ(
      "float4 t2 = shadow(tex2, smp2, (tc2.xy / tc2.w) + texsize[2].zw, tc2.z / tc2.w, 2, "
      "i.pos.xy, texsize[2].xy);\n",
      EmitShadowFetch({1, 0, 2, 0}, 2, "tc2", "tc2.z / tc2.w"));
}

TEST(DotProductRow, Mappings) {
  // The arguments are the stage, the coordinate set, the mapping and the source texture. Mapping 1
  // on source 1 gives sbyte(t1.rgb, 128, 128, 127).
  EXPECT_EQ("float dp2 = dot(tc2.xyz, sbyte(t1.rgb, 128, 128, 127));\n", EmitDotProductRow(2, 2, 1, 1));
  EXPECT_EQ("float dp2 = dot(tc2.xyz, sbyte(t0.rgb, -0.5, 255.5, 127.5));\n",
            EmitDotProductRow(2, 2, 2, 0));
  // A row that uses another stage's coordinates gets the suffix n, so stage 2 can declare dp2 and
  // dp2n side by side.
  EXPECT_EQ("float dp2n = dot(tc3.xyz, sbyte(t1.rgb, 0, 256, 127));\n", EmitDotProductRow(2, 3, 3, 1));
  // Mapping 9 leaves the texel as it was sampled, without sbyte.
  EXPECT_EQ("float dp1 = dot(tc1.xyz, t0.rgb);\n", EmitDotProductRow(1, 1, 9, 0));
}

// Every mode on stage 2, with a 2D texture and stage 1 as its source.
TEST(TextureAddressOps, AllModes) {
  // Modes 9 to 14 and 17 begin with this row, as the dp names they use must be declared first.
  const std::string row = "float dp2 = dot(tc2.xyz, sbyte(t1.rgb, 128, 128, 127));\n";
  const std::string none = "float4 t2 = 0;\n";
  // Modes 8 and 18 to 31 still declare t2, as zero. Modes 10 and 17 declare the row and a zero t2,
  // which leaves dp2 for a later stage: mode 12 on stage 2, for one, reads dp0 and dp1 in the same
  // way.
  const std::string modes[32] = {
      /* 0 */ "float4 t2 = float4(0,0,0,1);\n",
      /* 1 */ "float4 t2 = sharptap(tex2, smp2, (tc2.xy / tc2.w) + texsize[2].zw);\n",
      /* 2 */ "float4 t2 = sharptap(tex2, smp2, ((tc2.xyz / tc2.w).xy) + texsize[2].zw);\n",
      /* 3 */ "float4 t2 = sharptap(tex2, smp2, ((tc2.xyz).xy) + texsize[2].zw);\n",
      /* 4 */ "float4 t2 = tc2;\n",
      /* 5 */ "float4 t2 = 0;\nif (tc2.x < 0) discard;\nif (tc2.y < 0) discard;\n"
              "if (tc2.z >= 0) discard;\nif (tc2.w < 0) discard;\n",
      /* 6 */ "float2 duv2 = sbyte(t1.bgr, 0, 256, 127).xy;\nfloat4 t2 = sharptap(tex2, smp2, "
              "(tc2.xy + float2(dot(bumpmat[2].xz, duv2), dot(bumpmat[2].yw, duv2))) + texsize[2].zw);\n",
      /* 7 */ "float2 duv2 = sbyte(t1.bgr, 0, 256, 127).xy;\nfloat4 t2 = sharptap(tex2, smp2, "
              "(tc2.xy + float2(dot(bumpmat[2].xz, duv2), dot(bumpmat[2].yw, duv2))) + texsize[2].zw);\n"
              "t2 *= bumplum[2].x * t1.r + bumplum[2].y;\n",
      /* 8 */ none,
      /* 9 */ row + "float4 t2 = sharptap(tex2, smp2, (float2(dp1, dp2)) + texsize[2].zw);\n",
      /* 10 */ row + none,
      /* 11 */ row + "float dp2n = dot(tc3.xyz, sbyte(t0.rgb, 0, 256, 127));\n"
               "float4 t2 = sharptap(tex2, smp2, ((float3(dp1, dp2, dp2n)).xy) + texsize[2].zw);\n",
      /* 12 */ row + "float3 nrm2 = float3(dp0, dp1, dp2), eye2 = float3(tc0.w, tc1.w, tc2.w);\n"
               "float3 refl2 = 2 * nrm2 * dot(nrm2, eye2) / dot(nrm2, nrm2) - eye2;\n"
               "float4 t2 = sharptap(tex2, smp2, ((refl2).xy) + texsize[2].zw);\n",
      /* 13 */ row + "float4 t2 = sharptap(tex2, smp2, ((float3(dp0, dp1, dp2)).xy) + texsize[2].zw);\n",
      /* 14 */ row + "float4 t2 = sharptap(tex2, smp2, ((float3(dp0, dp1, dp2)).xy) + texsize[2].zw);\n",
      /* 15 */ "float4 t2 = sharptap(tex2, smp2, (t1.ar) + texsize[2].zw);\n",
      /* 16 */ "float4 t2 = sharptap(tex2, smp2, (t1.gb) + texsize[2].zw);\n",
      /* 17 */ row + none,
      none, none, none, none, none, none, none, none, none, none, none, none, none, none,
  };
  PixelShaderKey key{};
  key.stageInfo[2] = k2D;
  // Stage 2's source starts at bit 16 and stage 3's at bit 20. Mode 11 needs both, since its
  // second row reads stage 3's source, t0, with stage 3's mapping.
  key.inputTexture = 1u << 16 | 0u << 20;
  key.dotMapping = 0x315;  // stage 1: 5, stage 2: 1, stage 3: 3
  // Stage 2's four comparison bits start at bit 8, one per component. Bit 10 is z, so in mode 5 z
  // is discarded when >= 0 and the other three when < 0.
  key.compareMode = 1u << 10;
  for (uint32_t mode = 0; mode < 32; ++mode) {
    // Each stage has five mode bits, so stage 2 starts at bit 10; mode 5 is stored as 5120.
    key.textureModes = mode << 10;
    EXPECT_EQ(modes[mode], EmitTextureAddressOps(key, 2)) << "mode " << mode;
  }
}

TEST(TextureAddressOps, SourcesAndKinds) {
  PixelShaderKey key{};
  key.inputTexture = 2u << 20 | 1u << 16;
  // Stages 3, 1 and 0 are in mode 15, which samples with the alpha and red of the source texel.
  // Stage 3 takes its source, 2, from bit 20.
  key.textureModes = 15u << 15 | 15u << 5 | 15u;
  key.stageInfo[0] = key.stageInfo[1] = key.stageInfo[3] = k2D;
  EXPECT_EQ("float4 t1 = sharptap(tex1, smp1, (t0.ar) + texsize[1].zw);\n", EmitTextureAddressOps(key, 1));
  EXPECT_EQ("float4 t3 = sharptap(tex3, smp3, (t2.ar) + texsize[3].zw);\n", EmitTextureAddressOps(key, 3));
  EXPECT_EQ("float4 t0 = sharptap(tex0, smp0, (t2.ar) + texsize[0].zw);\n", EmitTextureAddressOps(key, 0));

  // A shadow stage in mode 2, and cube and volume fetches in mode 3.
  key.textureModes = 2u << 15 | 3u << 5 | 3u;
  // A non-zero third field turns the kind 1 fetch into a shadow comparison against the projected
  // depth tc3.z / tc3.w.
  key.stageInfo[3] = {1, 0, 1, 0};
  key.stageInfo[1] = {3, 0, 0, 0};
  key.stageInfo[0] = {2, 0, 0, 0};
  EXPECT_EQ("float4 t3 = shadow(tex3, smp3, (tc3.xy / tc3.w) + texsize[3].zw, tc3.z / tc3.w, 1, "
            "i.pos.xy, texsize[3].xy);\n",
            EmitTextureAddressOps(key, 3));
  // Kinds 2 and 3 take all three components as they are, with no texsize offset.
  EXPECT_EQ("float4 t1 = tex1.Sample(smp1, tc1.xyz);\n", EmitTextureAddressOps(key, 1));
  EXPECT_EQ("float4 t0 = tex0.Sample(smp0, tc0.xyz);\n", EmitTextureAddressOps(key, 0));
  // Stage 3 keeps its shadow info from above. Mode 1 carries no depth, so the comparison value
  // becomes 0.
  key.textureModes = 1u << 15;
  EXPECT_EQ("float4 t3 = shadow(tex3, smp3, (tc3.xy / tc3.w) + texsize[3].zw, 0, 1, i.pos.xy, "
            "texsize[3].xy);\n",
            EmitTextureAddressOps(key, 3));
}

}  // namespace
}  // namespace gpu
