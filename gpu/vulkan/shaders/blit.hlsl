// Full-screen blit: a scaled copy of img with an optional n x n box filter,
// a colour scale, the gamma table lut and a choice of alpha.
cbuffer B : register(b1) {
  float4 uvrect;  // xy origin, zw extent of the source rectangle in uv
  float4 opts;    // x > 0: apply lut; y > 0: keep alpha; z taps per axis; w colour scale
};
Texture2D img : register(t0);
Texture2D lut : register(t1);
SamplerState ls : register(s0);
SamplerState ps : register(s1);

struct VOut {
  float4 pos : SV_Position;
  float2 uv : TEXCOORD0;
};

VOut vs(uint id : SV_VertexID) {
  float2 t = float2((id << 1) & 2, id & 2);
  VOut o;
  o.pos = float4(t * float2(2, -2) + float2(-1, 1), 0, 1);
  o.uv = uvrect.xy + t * uvrect.zw;
  return o;
}

float4 psmain(VOut i) : SV_Target {
  int n = max(int(opts.z), 1);
  float4 c;
  if (n == 1) {
    // One tap lands on uv itself: the common case, without the loop.
    c = img.SampleLevel(ls, i.uv, 0);
  } else {
    float2 px = fwidth(i.uv);
    c = float4(0, 0, 0, 0);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        c += img.SampleLevel(ls, i.uv + px * ((float2(x, y) + 0.5) / n - 0.5), 0);
      }
    }
    c /= float(n * n);
  }
  c.rgb *= opts.w;
  if (opts.x > 0) {
    c.r = lut.SampleLevel(ps, float2(c.r, 0.5), 0).r;
    c.g = lut.SampleLevel(ps, float2(c.g, 0.5), 0).g;
    c.b = lut.SampleLevel(ps, float2(c.b, 0.5), 0).b;
  }
  if (!(opts.y > 0)) c.a = 1;
  return c;
}

// A plain scaled copy, opaque: the final image when the gamma table is the
// identity. psmain's table fetches are left out, not branched over:
// llvmpipe runs a branch's samples even when no pixel takes it.
float4 pscopy(VOut i) : SV_Target {
  return float4(img.SampleLevel(ls, i.uv, 0).rgb, 1);
}
