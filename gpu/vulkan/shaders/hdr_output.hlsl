// HDR10 output: the frame and the overlay composed as on an SDR screen,
// decoded, bright parts of the frame lifted toward the display's peak, then
// BT.2020 primaries and the ST 2084 curve.
cbuffer P : register(b1) {
  float4 p0;  // x nits of full white, y peak nits, z HDR output on
};
Texture2D frame : register(t0);
Texture2D ui : register(t1);

float4 vs(uint id : SV_VertexID) : SV_Position {
  float2 t = float2((id << 1) & 2, id & 2);
  return float4(2 * t.x - 1, 1 - 2 * t.y, 0, 1);
}

float3 Decode(float3 v) {
  if (p0.z > 0) return pow(saturate(v), 2.2);
  float3 low = v / 12.92;
  float3 high = pow((max(v, 0) + 0.055) / 1.055, 2.4);
  return float3(v.r < 0.04045 ? low.r : high.r, v.g < 0.04045 ? low.g : high.g, v.b < 0.04045 ? low.b : high.b);
}

float4 psmain(float4 pos : SV_Position) : SV_Target {
  int3 at = int3(pos.xy, 0);
  float4 c = frame.Load(at);
  float4 u = ui.Load(at);
  float3 over = u.a > 0 ? u.rgb / u.a : float3(0, 0, 0);
  float3 f = Decode(lerp(c.rgb, over, u.a));
  if (p0.z > 0) {
    float3 g = Decode(c.rgb);
    float v = saturate(0.5 * (dot(g, float3(0.2126, 0.7152, 0.0722)) + max(g.r, max(g.g, g.b))));
    // p0.x is never below 1 nit: the constants are clamped on the host.
    f *= 1 + (p0.y / p0.x - 1) * v * v * v * v * (1 - u.a);
  }
  float3 wide = float3(dot(f, float3(0.6274, 0.3293, 0.0433)), dot(f, float3(0.0691, 0.9195, 0.0114)),
                       dot(f, float3(0.0164, 0.0880, 0.8956)));
  float3 y = pow(saturate(wide * p0.x / 10000), 0.1593017578125);
  float3 pq = pow((0.8359375 + 18.8515625 * y) / (1 + 18.6875 * y), 78.84375);
  return float4(pq, 1);
}
