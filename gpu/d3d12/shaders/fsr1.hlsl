// FSR 1: edge-adaptive spatial upsampling ("easu") and robust contrast-
// adaptive sharpening ("rcas"), written with plain floats and exact
// reciprocals. p0 = (input width, input height, output width, output
// height), p1.x the sharpness.
cbuffer P : register(b1) {
  float4 p0;
  float4 p1;
};
Texture2D img : register(t0);

float4 vs(uint id : SV_VertexID) : SV_Position {
  float2 t = float2((id << 1) & 2, id & 2);
  return float4(t * float2(2, -2) + float2(-1, 1), 0, 1);
}

float3 Tap(int2 at, float2 size) {
  return img.Load(int3(clamp(at, int2(0, 0), int2(size) - 1), 0)).rgb;
}

float Luma(float3 c) { return c.b * 0.5 + (c.r * 0.5 + c.g); }

void EdgeOf(inout float2 dir, inout float len, float w, float a, float b, float c, float d, float e) {
  float lenXd = max(abs(d - c), abs(c - b));
  float dirX = d - b;
  float lenX = lenXd > 0 ? saturate(abs(dirX) / lenXd) : 0;
  dir.x += dirX * w;
  len += lenX * lenX * w;
  float lenYd = max(abs(e - c), abs(c - a));
  float dirY = e - a;
  float lenY = lenYd > 0 ? saturate(abs(dirY) / lenYd) : 0;
  dir.y += dirY * w;
  len += lenY * lenY * w;
}

void Weigh(inout float3 sum, inout float weight, float2 off, float2 dir, float2 len2, float lobe, float clip, float3 c) {
  float2 v = float2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
  float d2 = min(v.x * v.x + v.y * v.y, clip);
  float wB = 0.4 * d2 - 1.0;
  float wA = lobe * d2 - 1.0;
  wB *= wB;
  wA *= wA;
  wB = 1.5625 * wB - 0.5625;
  float w = wB * wA;
  sum += c * w;
  weight += w;
}

float4 easu(float4 pos : SV_Position) : SV_Target {
  float2 size = p0.xy;
  float2 src = pos.xy * p0.xy / p0.zw - 0.5;
  float2 fp = floor(src);
  float2 pp = src - fp;
  int2 at = int2(fp);
  //    b c
  //  e f g h
  //  i j k l
  //    n o
  float3 b = Tap(at + int2(0, -1), size), c = Tap(at + int2(1, -1), size);
  float3 e = Tap(at + int2(-1, 0), size), f = Tap(at, size), g = Tap(at + int2(1, 0), size), h = Tap(at + int2(2, 0), size);
  float3 i = Tap(at + int2(-1, 1), size), j = Tap(at + int2(0, 1), size), k = Tap(at + int2(1, 1), size), l = Tap(at + int2(2, 1), size);
  float3 n = Tap(at + int2(0, 2), size), o = Tap(at + int2(1, 2), size);
  float2 dir = float2(0, 0);
  float len = 0;
  EdgeOf(dir, len, (1 - pp.x) * (1 - pp.y), Luma(b), Luma(e), Luma(f), Luma(g), Luma(j));
  EdgeOf(dir, len, pp.x * (1 - pp.y), Luma(c), Luma(f), Luma(g), Luma(h), Luma(k));
  EdgeOf(dir, len, (1 - pp.x) * pp.y, Luma(f), Luma(i), Luma(j), Luma(k), Luma(n));
  EdgeOf(dir, len, pp.x * pp.y, Luma(g), Luma(j), Luma(k), Luma(l), Luma(o));
  float dirR = dir.x * dir.x + dir.y * dir.y;
  bool zero = dirR < 1.0 / 32768.0;
  float norm = zero ? 1.0 : 1.0 / sqrt(dirR);
  dir.x = zero ? 1.0 : dir.x;
  dir *= norm;
  len *= 0.5;
  len *= len;
  float stretch = (dir.x * dir.x + dir.y * dir.y) / max(abs(dir.x), abs(dir.y));
  float2 len2 = float2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
  float lobe = 0.5 + (0.25 - 0.04 - 0.5) * len;
  float clip = 1.0 / lobe;
  float3 sum = float3(0, 0, 0);
  float weight = 0;
  Weigh(sum, weight, float2(0, -1) - pp, dir, len2, lobe, clip, b);
  Weigh(sum, weight, float2(1, -1) - pp, dir, len2, lobe, clip, c);
  Weigh(sum, weight, float2(-1, 1) - pp, dir, len2, lobe, clip, i);
  Weigh(sum, weight, float2(0, 1) - pp, dir, len2, lobe, clip, j);
  Weigh(sum, weight, float2(0, 0) - pp, dir, len2, lobe, clip, f);
  Weigh(sum, weight, float2(-1, 0) - pp, dir, len2, lobe, clip, e);
  Weigh(sum, weight, float2(1, 1) - pp, dir, len2, lobe, clip, k);
  Weigh(sum, weight, float2(2, 1) - pp, dir, len2, lobe, clip, l);
  Weigh(sum, weight, float2(2, 0) - pp, dir, len2, lobe, clip, h);
  Weigh(sum, weight, float2(1, 0) - pp, dir, len2, lobe, clip, g);
  Weigh(sum, weight, float2(1, 2) - pp, dir, len2, lobe, clip, o);
  Weigh(sum, weight, float2(0, 2) - pp, dir, len2, lobe, clip, n);
  float3 lo = min(min(f, g), min(j, k));
  float3 hi = max(max(f, g), max(j, k));
  return float4(min(hi, max(lo, sum / weight)), 1);
}

float4 rcas(float4 pos : SV_Position) : SV_Target {
  float2 size = p0.zw;
  int2 at = int2(pos.xy);
  //    b
  //  d e f
  //    h
  float3 b = Tap(at + int2(0, -1), size), d = Tap(at + int2(-1, 0), size), e = Tap(at, size);
  float3 f = Tap(at + int2(1, 0), size), h = Tap(at + int2(0, 1), size);
  float3 mn4 = min(min(b, d), min(f, h));
  float3 mx4 = max(max(b, d), max(f, h));
  // Guarded against a black or white ring, where the published reciprocals
  // would divide by zero.
  float3 hitMin = min(mn4, e) / max(4.0 * mx4, 1e-6);
  float3 hitMax = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, -1e-6);
  float3 lobe3 = max(-hitMin, hitMax);
  float lobe = max(-0.1875, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * p1.x;
  return float4((lobe * (b + d + h + f) + e) / (4.0 * lobe + 1.0), 1);
}
