// The pipeline key's translation into a pipeline description: blend and
// alpha factors, equations, stencil operations, reversed depth, raster, fill
// and the output formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/d3d12/pso_key.h"
#include "gpu/draw_state.h"

using namespace gpu;

namespace {

PsoKey ZeroKey() {
  PsoKey key;
  std::memset(&key, 0, sizeof key);
  return key;
}

}  // namespace

TEST(PsoKey, BlendFactorsForColourAndAlpha) {
  // D3D12_BLEND: 1 zero, 2 one, 3 src colour, 4 inv src colour, 5 src alpha, 6 inv src alpha,
  // 7 dest alpha, 8 inv dest alpha, 9 dest colour, 10 inv dest colour, 11 src alpha sat,
  // 14 blend factor, 15 inv blend factor.
  struct Case {
    uint32_t code, colour, alpha;
  } cases[] = {
      {0, 1, 1},          {1, 2, 2},          {0x300, 3, 5},     {0x301, 4, 6},     {0x302, 5, 5},
      {0x303, 6, 6},      {0x304, 7, 7},      {0x305, 8, 8},     {0x306, 9, 7},     {0x307, 10, 8},
      {0x308, 11, 11},    {0x8001, 14, 14},   {0x8002, 15, 15},  {0x8003, 14, 14},  {0x8004, 15, 15},
      {0x309, 2, 2},      {0x8005, 2, 2},     {0xFFFFFFFF, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlendFactorColour(c.code), c.colour) << std::hex << c.code;
    EXPECT_EQ(BlendFactorAlpha(c.code), c.alpha) << std::hex << c.code;
  }
}

TEST(PsoKey, BlendEquationsAndStencilOperations) {
  // D3D12_BLEND_OP: 1 add, 2 subtract, 3 reverse subtract, 4 min, 5 max.
  const uint32_t equations[][2] = {{0x8006, 1}, {0x8007, 4}, {0x8008, 5}, {0x8009, 1},
                                   {0x800A, 2}, {0x800B, 3}, {0, 1},      {0x800C, 1}};
  for (const auto& e : equations) EXPECT_EQ(BlendOperation(e[0]), e[1]) << std::hex << e[0];
  // D3D12_STENCIL_OP: 1 keep, 2 zero, 3 replace, 4 incr sat, 5 decr sat, 6 invert, 7 incr, 8 decr.
  const uint32_t stencil[][2] = {{0, 2},      {0x150A, 6}, {0x1E00, 1}, {0x1E01, 3}, {0x1E02, 4},
                                 {0x1E03, 5}, {0x8507, 7}, {0x8508, 8}, {0x1E04, 1}, {7, 1}};
  for (const auto& s : stencil) EXPECT_EQ(StencilOperation(s[0]), s[1]) << std::hex << s[0];
}

TEST(PsoKey, DepthIsMirroredForReversedDepthButStencilIsNot) {
  // NV2A 0x200 + k: never, less, equal, less-equal, greater, not-equal, greater-equal, always.
  const uint32_t mirrored[] = {1, 5, 3, 7, 2, 6, 4, 8};
  for (uint32_t k = 0; k < 8; ++k) {
    PsoKey key = ZeroKey();
    key.depthEnable = 1;
    key.depthFunction = 0x200 + k;
    key.stencilEnable = 1;
    key.stencilFunction = 0x200 + k;
    const PipelineValues v = PipelineValuesFor(key);
    EXPECT_EQ(v.depthFunc, mirrored[k]) << k;
    EXPECT_EQ(v.stencilFunc, k + 1) << k;
  }
  PsoKey outside = ZeroKey();
  outside.depthFunction = 0x208;
  EXPECT_EQ(PipelineValuesFor(outside).depthFunc, 8u);  // always
}

TEST(PsoKey, AKeyBecomesOneWholePipelineDescription) {
  PsoKey key = ZeroKey();
  key.topologyClass = 2;
  key.hasColorTarget = 1;
  key.hasDepthTarget = 1;
  key.colorTargetFormat = 87;
  key.blendEnable = 1;
  key.sourceFactor = 0x302;
  key.destinationFactor = 0x303;
  key.blendEquation = 0x800B;
  key.colorWriteMask = 0xB;
  key.depthEnable = 1;
  key.depthWrite = 1;
  key.depthFunction = 0x203;
  key.stencilEnable = 1;
  key.stencilFunction = 0x207;
  key.stencilReadMask = 0x1F0;  // only 8 bits reach the pipeline
  key.stencilWriteMask = 0x0F;
  key.stencilFail = 0x1E00;
  key.stencilDepthFail = 0x8507;
  key.stencilPass = 0x1E01;
  key.cullEnable = 1;
  key.frontCounterClockwise = 1;
  key.fillMode = 0x1B01;
  key.slopeScaledDepthBias = -2.5f;
  const PipelineValues v = PipelineValuesFor(key);
  EXPECT_EQ(v.blendEnable, 1u);
  EXPECT_EQ(v.sourceBlend, 5u);
  EXPECT_EQ(v.destinationBlend, 6u);
  EXPECT_EQ(v.blendOp, 3u);
  EXPECT_EQ(v.blendOpAlpha, 3u);
  EXPECT_EQ(v.writeMask, 0xBu);
  EXPECT_EQ(v.fillMode, 2u);  // wireframe
  EXPECT_EQ(v.cullMode, 3u);  // back
  EXPECT_EQ(v.frontCounterClockwise, 1u);
  EXPECT_FLOAT_EQ(v.slopeScaledDepthBias, -2.5f);
  EXPECT_EQ(v.depthWriteMask, 1u);
  EXPECT_EQ(v.depthFunc, 7u);  // less-equal mirrored to greater-equal
  EXPECT_EQ(v.stencilReadMask, 0xF0u);
  EXPECT_EQ(v.stencilWriteMask, 0x0Fu);
  EXPECT_EQ(v.stencilFailOp, 1u);
  EXPECT_EQ(v.stencilDepthFailOp, 7u);
  EXPECT_EQ(v.stencilPassOp, 3u);
  EXPECT_EQ(v.stencilFunc, 8u);
  EXPECT_EQ(v.topologyType, 3u);
  EXPECT_EQ(v.renderTargets, 1u);
  EXPECT_EQ(v.renderTargetFormat, 87u);
  EXPECT_EQ(v.depthFormat, uint32_t(DepthViewFormat));
}

TEST(PsoKey, RasterAndOutputTable) {
  struct Case {
    uint32_t fill, cull, topology, colour, depth;
    uint32_t fillMode, cullMode, topologyType, targets, depthFormat;
  } cases[] = {
      {0x1B00, 0, 0, 0, 0, 3, 1, 1, 0, 0},    // a point fill draws solid; points
      {0x1B01, 1, 1, 1, 0, 2, 3, 2, 1, 0},    // wireframe, culled, lines
      {0x1B02, 0, 2, 0, 1, 3, 1, 3, 0, 20},   // solid, triangles, depth only
      {0, 2, 7, 1, 1, 3, 1, 3, 1, 20},        // any other class is triangles; cull only when 1
  };
  for (const Case& c : cases) {
    PsoKey key = ZeroKey();
    key.fillMode = c.fill;
    key.cullEnable = c.cull;
    key.topologyClass = c.topology;
    key.hasColorTarget = c.colour;
    key.hasDepthTarget = c.depth;
    key.colorTargetFormat = c.colour ? 87 : 0;
    const PipelineValues v = PipelineValuesFor(key);
    EXPECT_EQ(v.fillMode, c.fillMode) << std::hex << c.fill;
    EXPECT_EQ(v.cullMode, c.cullMode) << c.cull;
    EXPECT_EQ(v.topologyType, c.topologyType) << c.topology;
    EXPECT_EQ(v.renderTargets, c.targets);
    EXPECT_EQ(v.depthFormat, c.depthFormat);
  }
}

TEST(PsoKey, BlendingOffSharesOnePipelineAndOffsetsDoNot) {
  // Two draws with blending off whose blend factors and equation differ: the
  // front end leaves those out of the key, so both find one pipeline.
  DrawState first, second;
  MarkRegisterWrite(first, 0x344, 0x302);
  MarkRegisterWrite(first, 0x348, 0x303);
  MarkRegisterWrite(first, 0x350, 0x8006);
  MarkRegisterWrite(second, 0x344, 0x306);
  MarkRegisterWrite(second, 0x348, 0x1);
  MarkRegisterWrite(second, 0x350, 0x800A);
  PsoKey a = ZeroKey(), b = ZeroKey();
  TranslateBlend(first, a);
  TranslateBlend(second, b);
  EXPECT_EQ(HashPsoKey(a), HashPsoKey(b));
  // With blending on, the same registers make two pipelines.
  MarkRegisterWrite(first, 0x304, 1);
  MarkRegisterWrite(second, 0x304, 1);
  a = ZeroKey(), b = ZeroKey();
  TranslateBlend(first, a);
  TranslateBlend(second, b);
  EXPECT_NE(HashPsoKey(a), HashPsoKey(b));
  // One attribute offset apart, keys differ too.
  a = ZeroKey(), b = ZeroKey();
  a.usedRegisters = b.usedRegisters = 1;
  a.vertexFormats[0] = 2 | (0 << 8) | (0 << 16);
  b.vertexFormats[0] = 2 | (0 << 8) | (12 << 16);
  EXPECT_NE(HashPsoKey(a), HashPsoKey(b));
}

TEST(PsoKey, PassPipelineKeysDifferWhereverTheirDescriptionsDo) {
  PassDescription base;
  base.text = "float4 psmain() : SV_Target { return 0; }";
  std::vector<PassDescription> passes(1, base);
  auto vary = [&](auto change) {
    PassDescription d = base;
    change(d);
    passes.push_back(d);
  };
  vary([](PassDescription& d) { d.entry = "other"; });
  vary([](PassDescription& d) { d.text = "float4 other() : SV_Target { return 1; }"; });
  vary([](PassDescription& d) { d.colourFormat = 88; });
  vary([](PassDescription& d) { d.writeMask = 7; });
  vary([](PassDescription& d) { d.blend = PassBlend::Factor; });
  vary([](PassDescription& d) { d.blend = PassBlend::SourceAlpha; });
  vary([](PassDescription& d) { d.blend = PassBlend::Over; });
  vary([](PassDescription& d) { d.depth = 1; });
  // Neighbouring formats, one blending by source alpha and one not: a key
  // seeded with twice the format plus the blend kind gave both one seed.
  vary([](PassDescription& d) { d.colourFormat = 86, d.blend = PassBlend::SourceAlpha; });
  vary([](PassDescription& d) { d.colourFormat = 87 - 256; });
  for (size_t i = 0; i < passes.size(); ++i)
    for (size_t j = i + 1; j < passes.size(); ++j)
      EXPECT_NE(PassPipelineKey(passes[i]), PassPipelineKey(passes[j])) << i << " " << j;
  // The text is read, not its address.
  const std::string copy = base.text;
  PassDescription same = base;
  same.text = copy.c_str();
  EXPECT_EQ(PassPipelineKey(same), PassPipelineKey(base));
}
