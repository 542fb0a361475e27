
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
TextureCube tex1 : register(t1);
SamplerState smp1 : register(s1);
Texture2D<float> tex2 : register(t2);
SamplerComparisonState smp2 : register(s2);
Texture2D tex3 : register(t3);
SamplerState smp3 : register(s3);
float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {
    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;
    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;
    if (misc.w == 0) v1 = float4(0, 0, 0, 1);
    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));
float4 cur = v0, tmp = 0;
float4 t0 = sharptap(tex0, smp0, (tc0.xy) / texsize[0].xy + texsize[0].zw + rtshift[0] * (ddx((tc0.xy) / texsize[0].xy + texsize[0].zw) + ddy((tc0.xy) / texsize[0].xy + texsize[0].zw)));
if (t0.a == 0) discard;
{ float3 c3 = saturate((t0).rgb * (v0).rgb); float c1 = saturate((t0).a * (v0).a); cur = float4(c3, c1); }
float4 t1 = tex1.Sample(smp1, tc1.xyz);
{ float3 c3 = saturate(lerp((cur).rgb, (t1).rgb, cur.a)); float c1 = saturate((t1).a); tmp = float4(c3, c1); }
float4 t2 = shadow(tex2, smp2, (tc2.xy / tc2.w) + texsize[2].zw, tc2.z / tc2.w, 2, i.pos.xy, texsize[2].xy);
{ float3 c3 = saturate(saturate(dot(((tmp).rgb - 0.5) * 2, (((1 - t2)).rgb - 0.5) * 2))); float c1 = saturate(((t2).aaaa).a); cur = float4(c3, c1); }
cur.rgb = saturate(cur.rgb + v1.rgb);
float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);
alphatest(outc.a);
outc.rgb = saturate(outc.rgb);
return outc;
}
