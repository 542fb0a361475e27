
struct VOut {
    float4 pos : SV_Position;
    float4 d0 : COLOR0;
    float4 d1 : COLOR1;
    float4 b0 : COLOR2;
    float4 b1 : COLOR3;
    float4 tc0 : TEXCOORD0;
    float4 tc1 : TEXCOORD1;
    float4 tc2 : TEXCOORD2;
    float4 tc3 : TEXCOORD3;
    float fogamt : TEXCOORD4;
};
cbuffer VC : register(b0) { float4 c[192]; };
cbuffer DC : register(b1) {
    float4 surf;
    float4 fogp;
    float4 fogcolor;
    float4 misc;
    float4 pc[18];
    float4 tfactor;
    float4 texsize[4];
    float4 bumpmat[4];
    float4 bumplum[4];
    float4x4 wvp;
    float4 ext;
    float4 spread[4];
    float4x4 wv;
    float4x4 wvn;
    float4x4 tm[4];
    float4 mat[5];
    float4 amb;
    float4 lt[56];
    float4 rtshift;
    float4 zparams;
};

// unorm to byte b, less lo under 128 or hi from 128, over d
float3 sbyte(float3 u, float lo, float hi, float d) { float3 b = u * 255; return (b - (b >= 128 ? hi : lo)) / d; }
// the sampler compares, a linear filter blends the four results like the console does
float4 shadow(Texture2D<float> t, SamplerComparisonState s, float2 uv, float z, int fmt, float2 px, float2 size) {
    float mx = fmt == 2 ? 65535.0 : 16777215.0;
    return t.SampleCmpLevelZero(s, uv, clamp(z, 0, mx) / mx).xxxx;
}
// local change: textures drawn magnified get a sharper Catmull-Rom filter than bilinear
// (nine bilinear taps, clamped to the four nearest texels against ringing);
// spreadtap averages a box of level-0 samples for render targets read several times
float4 sharptap(Texture2D t, SamplerState s, float2 uv) {
    float2 size;
    t.GetDimensions(size.x, size.y);
    float2 grow = fwidth(uv) * size;
    float4 plain = t.Sample(s, uv);
    if (ext.z == 0 || max(grow.x, grow.y) > 0.75) return plain;
    float2 pos = uv * size;
    float2 tc1 = floor(pos - 0.5) + 0.5;
    float2 f = pos - tc1;
    float2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    float2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    float2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    float2 w3 = f * f * (-0.5 + 0.5 * f);
    float2 w12 = w1 + w2;
    float2 tc0 = (tc1 - 1.0) / size;
    float2 tc3 = (tc1 + 2.0) / size;
    float2 tc12 = (tc1 + w2 / w12) / size;
    float4 sum = t.SampleLevel(s, float2(tc0.x, tc0.y), 0) * w0.x * w0.y;
    sum += t.SampleLevel(s, float2(tc12.x, tc0.y), 0) * w12.x * w0.y;
    sum += t.SampleLevel(s, float2(tc3.x, tc0.y), 0) * w3.x * w0.y;
    sum += t.SampleLevel(s, float2(tc0.x, tc12.y), 0) * w0.x * w12.y;
    sum += t.SampleLevel(s, float2(tc12.x, tc12.y), 0) * w12.x * w12.y;
    sum += t.SampleLevel(s, float2(tc3.x, tc12.y), 0) * w3.x * w12.y;
    sum += t.SampleLevel(s, float2(tc0.x, tc3.y), 0) * w0.x * w3.y;
    sum += t.SampleLevel(s, float2(tc12.x, tc3.y), 0) * w12.x * w3.y;
    sum += t.SampleLevel(s, float2(tc3.x, tc3.y), 0) * w3.x * w3.y;
    float2 n0 = tc1 / size, n1 = (tc1 + 1.0) / size;
    float4 a = t.SampleLevel(s, float2(n0.x, n0.y), 0), b = t.SampleLevel(s, float2(n1.x, n0.y), 0);
    float4 c = t.SampleLevel(s, float2(n0.x, n1.y), 0), d = t.SampleLevel(s, float2(n1.x, n1.y), 0);
    return clamp(sum, min(min(a, b), min(c, d)), max(max(a, b), max(c, d)));
}
float4 spreadtap(Texture2D t, SamplerState s, float2 uv, float4 w, float m) {
    int n = (int)w.z;
    float4 sum = 0;
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            float4 v = t.SampleLevel(s, uv + w.xy * (float2(x, y) - (n - 1) * 0.5), 0);
            sum += float4(saturate(v.rgb * m), v.a);
        }
    }
    return sum / (n * n);
}
void alphatest(float a) {
    int f = (int)misc.y, v = (int)round(a * 255), r = (int)misc.x;
    // f 0 never passes, 7 and any other value always
    bool pass = f == 1 ? v < r : f == 2 ? v == r : f == 3 ? v <= r : f == 4 ? v > r :
                f == 5 ? v != r : f == 6 ? v >= r : f != 0;
    if (!pass) discard;
}
Texture2D tex0 : register(t0);
SamplerState smp0 : register(s0);
Texture2D tex1 : register(t1);
SamplerState smp1 : register(s1);
Texture2D tex2 : register(t2);
SamplerState smp2 : register(s2);
TextureCube tex3 : register(t3);
SamplerState smp3 : register(s3);
float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {
    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;
    float4 v0 = i.d0, v1 = i.d1;
    if (misc.w == 0) v1 = float4(0, 0, 0, 1);
    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));
float4 t0 = spreadtap(tex0, smp0, (tc0.xy / tc0.w) + texsize[0].zw, spread[0], 1);
float dp1 = dot(tc1.xyz, sbyte(t0.rgb, 128, 128, 127));
float4 t1 = 0;
float dp2 = dot(tc2.xyz, sbyte(t1.rgb, 128, 128, 127));
float4 t2 = 0;
float dp3 = dot(tc3.xyz, sbyte(t1.rgb, 128, 128, 127));
float3 nrm3 = float3(dp1, dp2, dp3), eye3 = float3(tc1.w, tc2.w, tc3.w);
float3 refl3 = 2 * nrm3 * dot(nrm3, eye3) / dot(nrm3, nrm3) - eye3;
float4 t3 = tex3.Sample(smp3, refl3);
if (t0.a == 0) discard;
float4 r0 = float4(0, 0, 0, t0.a), r1 = 0;
{
float3 abc = clamp((float3)(dot(max(t0.rgb, 0), max(t1.rgb, 0)) * 2), -1, 1);
float3 cdc = clamp((float3)((max(v0.aaa, 0) * max(v1.aaa, 0)) * 2), -1, 1);
float3 msc = clamp((float3)((dot(max(t0.rgb, 0), max(t1.rgb, 0)) + (max(v0.aaa, 0) * max(v1.aaa, 0))) * 2), -1, 1);
float aba = clamp((float)(max(t0.a, 0) * max(t1.a, 0)), -1, 1);
float cda = clamp((float)(max((float4(v1.rgb + r0.rgb, 0)).b, 0) * max(r1.b, 0)), -1, 1);
float msa = clamp((float)((r0.a >= 0.5) ? (float)(max((float4(v1.rgb + r0.rgb, 0)).b, 0) * max(r1.b, 0)) : (float)(max(t0.a, 0) * max(t1.a, 0))), -1, 1);
v0.rgb = abc;
v0.a = abc.b;
r1.rgb = cdc;
r0.rgb = msc;
r0.a = aba;
}
{
float3 abc = clamp((float3)((max(r0.rgb, 0) * (1 - saturate(r1.rgb))) / 2), -1, 1);
float3 cdc = clamp((float3)(dot((2 * max((float4(v1.rgb + r0.rgb, 0)).rgb, 0) - 1), (-2 * max(r1.rgb, 0) + 1)) / 2), -1, 1);
float3 msc = clamp((float3)(((max(r0.rgb, 0) * (1 - saturate(r1.rgb))) + dot((2 * max((float4(v1.rgb + r0.rgb, 0)).rgb, 0) - 1), (-2 * max(r1.rgb, 0) + 1))) / 2), -1, 1);
float aba = clamp((float)dot((max(pc[2].b, 0) - 0.5), (-max(pc[3].b, 0) + 0.5)), -1, 1);
float cda = clamp((float)(fogin.b * -v0.b), -1, 1);
float msa = clamp((float)(dot((max(pc[2].b, 0) - 0.5), (-max(pc[3].b, 0) + 0.5)) + (fogin.b * -v0.b)), -1, 1);
r1.rgb = abc;
r0.rgb = msc;
r1.a = cda;
}
float4 outc;
outc.rgb = max(v0.rgb, 0) + lerp(max(r0.rgb, 0), max(saturate(float4((1 - v1).rgb + (1 - r0).rgb, 0)).rgb, 0), max(float4(max(r0.rgb, 0) * max(v1.rgb, 0), 0).rgb, 0));
outc.a = max(r0.a, 0);
alphatest(outc.a);
outc.rgb = saturate(outc.rgb);
return outc;
}
