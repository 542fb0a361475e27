// The masked clear: one colour over the whole viewport; the pipeline's write
// mask keeps the channels the clear leaves alone, the scissor its rectangle.
cbuffer B : register(b1) {
  float4 colour;
};

float4 vs(uint id : SV_VertexID) : SV_Position {
  float2 t = float2((id << 1) & 2, id & 2);
  return float4(2 * t.x - 1, 1 - 2 * t.y, 0, 1);
}

float4 psmain() : SV_Target {
  return colour;
}
