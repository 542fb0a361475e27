// XeSS's passes: "lin" decodes the scene colour for XeSS's input, "mv"
// writes the motion vectors from depth, the cameras and the objects' own
// motion, and "compose" puts what was drawn over the scene back over XeSS's
// output.
cbuffer P : register(b1) {
  float4 p0;
  float4 p1;
  float4 p2;
  float4 r0;
  float4 r1;
  float4 r2;
  float4 r3;
};
Texture2D t0 : register(t0);
Texture2D t1 : register(t1);
Texture2D t2 : register(t2);

float4 vs(uint id : SV_VertexID) : SV_Position {
  float2 t = float2((id << 1) & 2, id & 2);
  return float4(t * float2(2, -2) + float2(-1, 1), 0, 1);
}

float4 lin(float4 pos : SV_Position) : SV_Target {
  return float4(pow(saturate(t0.Load(int3(pos.xy, 0)).rgb), 2.2), 1);
}

// p0 = (host width, host height, guest width, guest height); p1 = (jitter in
// guest pixels, mode: 0 z-buffer, 1 w-buffer, 2 no motion from depth, depth
// scale); p2 = (zparams x, y, objects drew their own motion); r0..r3 the
// reprojection. Motion is the previous position minus this one, in render
// pixels.
float4 mv(float4 pos : SV_Position) : SV_Target {
  int3 at = int3(pos.xy, 0);
  float d = t0.Load(at).r;
  float4 own = t1.Load(at);
  if (p2.z != 0 && abs(own.z - d) <= 0.002 * abs(d) + 1e-7) {
    float2 moved = own.xy * p0.xy / p0.zw;
    if (all(abs(moved) < p0.xy)) return float4(moved, 0, 0);
  }
  if (p1.z == 2) return float4(0, 0, 0, 0);
  float2 s = pos.xy * p0.zw / p0.xy - p1.xy;
  float3 h;
  if (p1.z == 1) {
    float w = p2.y / (d / p2.x + 1);
    h = float3(s * w, w);
  } else {
    h = float3(s, (1 - d) * p1.w);
  }
  float4 hh = float4(h, 1);
  float3 q = float3(dot(r0, hh), dot(r1, hh), dot(r3, hh));
  if (!(abs(q.z) > 1e-12)) return float4(0, 0, 0, 0);
  float2 m = (q.xy / q.z - s) * p0.xy / p0.zw;
  return all(abs(m) < p0.xy) ? float4(m, 0, 0) : float4(0, 0, 0, 0);
}

float3 Encoded(float3 c) { return pow(saturate(c), 1 / 2.2); }

// The bilinear tap of t at uv over a size-pixel image, through Load.
float3 Bilinear(Texture2D t, float2 uv, float2 size, bool encode) {
  float2 p = uv * size - 0.5;
  float2 f = floor(p);
  float2 w = p - f;
  int2 a = int2(clamp(f, float2(0, 0), size - 1));
  int2 b = int2(clamp(f + 1, float2(0, 0), size - 1));
  float3 c00 = t.Load(int3(a.x, a.y, 0)).rgb, c10 = t.Load(int3(b.x, a.y, 0)).rgb;
  float3 c01 = t.Load(int3(a.x, b.y, 0)).rgb, c11 = t.Load(int3(b.x, b.y, 0)).rgb;
  if (encode) {
    c00 = Encoded(c00), c10 = Encoded(c10), c01 = Encoded(c01), c11 = Encoded(c11);
  }
  return lerp(lerp(c00, c10, w.x), lerp(c01, c11, w.x), w.y);
}

// p0 = (input width, input height, output width, output height), p1.x the view.
float4 compose(float4 pos : SV_Position) : SV_Target {
  float2 uv = pos.xy / p0.zw;
  float3 up = Encoded(t0.Load(int3(pos.xy, 0)).rgb);
  float3 frame = Bilinear(t1, uv, p0.xy, false);
  float3 over = frame - Bilinear(t2, uv, p0.xy, true);
  float far = max(abs(over.r), max(abs(over.g), abs(over.b)));
  if (p1.x == 1) return float4(up, 1);
  if (p1.x == 2) return float4(abs(over) * 4, 1);
  return float4(lerp(saturate(up + over), frame, saturate((far - 0.03) * 6)), 1);
}
