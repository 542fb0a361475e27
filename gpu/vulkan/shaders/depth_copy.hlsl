// Depth copy: a full-screen triangle whose depth is the red value of img, a
// depth image read with the point sampler.
Texture2D<float> img : register(t0);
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
  o.uv = t;
  return o;
}

float psmain(VOut i) : SV_Depth {
  return img.SampleLevel(ps, i.uv, 0).r;
}
