// The Direct3D 11 values of a draw's blend, depth-stencil and raster state
// and of its samplers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <limits>

#include "gpu/d3d11/state_tables.h"

namespace d3d11 = gpu::d3d11;

// Blend factors have two columns because Direct3D 11 does not accept colour factors in the alpha
// slot. The tables must swap them for their alpha counterparts there: 0x300 is 3 (source colour)
// for colour but 5 (source alpha) for alpha, and 0x306 is 9 or 7. The last row shows that an
// unknown value falls back to 2, which is one.
TEST(D3D11StateTables, BlendFactorsEquationsAndStencilOperations) {
  struct Factor {
    uint32_t guest, colour, alpha;
  } factors[] = {{0, 1, 1},          {1, 2, 2},          {0x300, 3, 5},      {0x301, 4, 6},  {0x302, 5, 5},
                 {0x303, 6, 6},      {0x304, 7, 7},      {0x305, 8, 8},      {0x306, 9, 7},  {0x307, 10, 8},
                 {0x308, 11, 11},    {0x8001, 14, 14},   {0x8003, 14, 14},   {0x8002, 15, 15}, {0x8004, 15, 15},
                 {0x1234, 2, 2}};
  for (const Factor& f : factors) {
    EXPECT_EQ(d3d11::BlendFactor(f.guest, false), f.colour) << std::hex << f.guest;
    EXPECT_EQ(d3d11::BlendFactor(f.guest, true), f.alpha) << std::hex << f.guest;
  }
  const uint32_t equations[][2] = {{0x8006, 1}, {0x8007, 4}, {0x8008, 5}, {0x800A, 2}, {0x800B, 3}, {0xF005, 1}};
  for (const auto& e : equations) EXPECT_EQ(d3d11::BlendOperation(e[0]), e[1]) << std::hex << e[0];
  // A guest 0 is an operation of its own, zero (2), and must not be mistaken for an unset field.
  // The unknown 0x9999 becomes 1, keep, which leaves the stencil contents alone.
  const uint32_t stencil[][2] = {{0, 2},      {0x150A, 6}, {0x1E00, 1}, {0x1E01, 3}, {0x1E02, 4},
                                 {0x1E03, 5}, {0x8507, 7}, {0x8508, 8}, {0x9999, 1}};
  for (const auto& s : stencil) EXPECT_EQ(d3d11::StencilOperation(s[0]), s[1]) << std::hex << s[0];
}

TEST(D3D11StateTables, DepthTestsAreMirroredAndStencilTestsAreNot) {
  // Entry 0 is only padding, since the loop starts at 1. Only the ordered comparisons swap: less
  // (2) with greater (5), and less-equal (4) with greater-equal (7). Never, equal, not-equal and
  // always map to themselves.
  const uint32_t mirror[9] = {8, 1, 5, 3, 7, 2, 6, 4, 8};
  for (uint32_t f = 1; f <= 8; ++f) EXPECT_EQ(d3d11::MirroredDepthCompare(f), mirror[f]) << f;
  // A value outside 1 to 8 becomes always (8), so that it rejects no pixel.
  EXPECT_EQ(d3d11::MirroredDepthCompare(99), 8u);
  gpu::StateDesc desc;
  // Zeroing gives the fields the test does not set a definite value. The expectation for the
  // stencil fail operation below relies on that 0.
  std::memset(&desc, 0, sizeof desc);
  desc.topologyClass = 2;
  desc.depthEnable = 1;
  desc.depthWrite = 1;
  desc.depthFunction = 0x201;    // less
  desc.stencilEnable = 1;
  desc.stencilFunction = 0x201;  // less
  // Wider than the eight bits of a stencil mask: 0x1FF must come out cut to 0xFF.
  desc.stencilReadMask = 0x1FF;
  desc.stencilWriteMask = 0xF0;
  desc.stencilPass = 0x1E01;
  desc.colorWriteMask = 0xF;
  // The values are reached in two steps, first the key from the guest's state and then the
  // description from the key alone. Whatever the description needs must therefore survive in the
  // key.
  const d3d11::StateObjects o = d3d11::DescribeStateObjects(d3d11::MakeStateKey(desc));
  EXPECT_EQ(o.depthStencil.depthFunction, 5u) << "less becomes greater";
  EXPECT_EQ(o.depthStencil.function, 2u) << "less stays less";
  EXPECT_EQ(o.depthStencil.depthWriteAll, 1u);
  EXPECT_EQ(o.depthStencil.readMask, 0xFFu);
  EXPECT_EQ(o.depthStencil.writeMask, 0xF0u);
  EXPECT_EQ(o.depthStencil.pass, 3u);
  EXPECT_EQ(o.depthStencil.fail, 2u) << "the guest's 0 is zero";
  EXPECT_EQ(o.blend.writeMask, 0xFu);
}

TEST(D3D11StateTables, PointsAreNeverCulledNorWireframe) {
  gpu::StateDesc desc;
  std::memset(&desc, 0, sizeof desc);
  desc.cullEnable = 1;
  desc.frontCounterClockwise = 1;
  desc.fillMode = 0x1B01;  // lines
  desc.slopeScaledDepthBias = std::numeric_limits<float>::quiet_NaN();
  desc.topologyClass = 2;
  // With topology class 2 the guest's wishes pass through: fill mode 2 is wireframe and cull mode
  // 3 is back faces. This is the baseline for the points below.
  d3d11::StateObjects o = d3d11::DescribeStateObjects(d3d11::MakeStateKey(desc));
  EXPECT_EQ(o.raster.fillMode, 2u);
  EXPECT_EQ(o.raster.cullMode, 3u);
  EXPECT_EQ(o.raster.frontCounterClockwise, 1u);
  EXPECT_EQ(o.raster.slopeScaledDepthBias, 0.0f) << "no number biases nothing";
  // Only the topology class changes, so each difference that follows comes from it. Points get
  // solid fill (3), no culling (1) and a fixed winding of 0, whatever the guest asked for.
  desc.topologyClass = 0;
  const d3d11::StateKey points = d3d11::MakeStateKey(desc);
  EXPECT_EQ(points.points, 1u);
  o = d3d11::DescribeStateObjects(points);
  EXPECT_EQ(o.raster.fillMode, 3u);
  EXPECT_EQ(o.raster.cullMode, 1u);
  EXPECT_EQ(o.raster.frontCounterClockwise, 0u);
}

namespace {

// Stage states: address U, V, W; magnification, minification and mip filters.
struct Stage {
  uint32_t s[32] = {};
  // Stage states not named here stay 0, so each case starts without a bias, a largest mip level or
  // a border colour.
  Stage(uint32_t address, uint32_t mag, uint32_t min, uint32_t mip) {
    s[0] = s[1] = s[2] = address;
    s[3] = mag;
    s[4] = min;
    s[5] = mip;
  }
};

}  // namespace

TEST(D3D11StateTables, SamplersFollowTheStageStates) {
  struct Case {
    Stage stage;
    uint32_t anisotropySetting, levels, depthClass;
    bool clampWrap;
    // The filter is a set of Direct3D 11 bits: 0x01 linear mip, 0x04 linear magnification, 0x10
    // linear minification, 0x40 anisotropic, 0x80 comparison. Trilinear is thus 0x15 and
    // anisotropic 0x55. The depth row's 0x94 has no mip bit, although its stage asks for linear
    // mips.
    uint32_t filter, maxAnisotropy, addressU, addressW;
  } cases[] = {
      {Stage(1, 1, 1, 0), 0, 1, 0, false, 0x00, 0, 1, 1},   // point, wrap
      {Stage(3, 2, 2, 2), 0, 4, 0, false, 0x15, 0, 3, 3},   // trilinear, clamp
      {Stage(2, 2, 1, 1), 0, 4, 0, false, 0x04, 0, 2, 2},   // linear magnification, mirror
      {Stage(5, 1, 2, 1), 0, 4, 0, false, 0x10, 0, 3, 3},   // clamp to edge is clamp
      {Stage(4, 1, 1, 0), 0, 1, 0, false, 0x00, 0, 4, 4},   // border
      {Stage(1, 2, 2, 2), 8, 4, 0, false, 0x55, 8, 1, 1},   // the player's anisotropy
      {Stage(1, 2, 2, 2), 1, 4, 0, false, 0x15, 0, 1, 1},   // 1 leaves it linear
      {Stage(1, 2, 2, 2), 32, 4, 0, false, 0x55, 16, 1, 1},  // at most 16
      {Stage(1, 2, 2, 2), 8, 1, 0, false, 0x15, 0, 1, 1},   // one level: no anisotropy
      {Stage(1, 2, 2, 2), 0, 4, 0, true, 0x15, 0, 3, 1},    // wrap within the unit square: clamp (u, v)
      {Stage(1, 2, 2, 2), 8, 4, 1, false, 0x94, 0, 1, 1},   // depth: comparison, never anisotropic
      {Stage(1, 1, 1, 0), 0, 1, 2, false, 0x80, 0, 1, 1},   // depth, point
  };
  for (const Case& c : cases) {
    gpu::vulkan::SamplerContext context;
    context.anisotropySetting = c.anisotropySetting;
    context.levels = c.levels;
    context.depthClass = c.depthClass;
    context.clampWrap = c.clampWrap;
    // Set for colour textures too, so that the 0 expected for them shows that only depth samplers
    // take the comparison over.
    context.compareFunction = 5;
    const d3d11::SamplerDescription d = d3d11::DescribeSampler(c.stage.s, context);
    // As c refers to the array element itself, the pointer difference is the index of the failing
    // row.
    EXPECT_EQ(d.filter, c.filter) << &c - cases;
    EXPECT_EQ(d.maxAnisotropy, c.maxAnisotropy) << &c - cases;
    EXPECT_EQ(d.addressU, c.addressU) << &c - cases;
    // V always shares the expectation of U. W has its own because clampWrap turns wrap into clamp
    // for U and V only.
    EXPECT_EQ(d.addressV, c.addressU) << &c - cases;
    EXPECT_EQ(d.addressW, c.addressW) << &c - cases;
    EXPECT_EQ(d.comparisonFunction, c.depthClass ? 5u : 0u) << &c - cases;
  }
}

TEST(D3D11StateTables, SamplerLevelsBiasAndBorder) {
  Stage stage(4, 2, 2, 0);
  stage.s[7] = 2;  // largest mip level
  // The stage state holds the bits of a float, hence the memcpy. 40 lies above the largest bias
  // Direct3D 11 takes, so 15.99 is expected; -100 further down tests the lower end, -16.
  float bias = 40.0f;
  std::memcpy(&stage.s[6], &bias, 4);
  // Alpha is the top byte and red the next: 0xFF gives 1.0 and 0x80 gives 128 / 255, about 0.502.
  stage.s[29] = 0x80FF0000;  // red, half alpha
  gpu::vulkan::SamplerContext context;
  context.levels = 4;
  d3d11::SamplerDescription d = d3d11::DescribeSampler(stage.s, context);
  EXPECT_EQ(d.minLod, 2.0f);
  EXPECT_EQ(d.maxLod, 2.0f) << "without mipmaps only that level";
  EXPECT_FLOAT_EQ(d.mipLodBias, 15.99f);
  EXPECT_EQ(d.borderColour[0], 1.0f);
  EXPECT_NEAR(d.borderColour[3], 128 / 255.0f, 1e-6);
  // With a mip filter the upper end opens to FLT_MAX instead of staying at the level in s[7].
  stage.s[5] = 2;
  bias = -100.0f;
  std::memcpy(&stage.s[6], &bias, 4);
  d = d3d11::DescribeSampler(stage.s, context);
  EXPECT_EQ(d.maxLod, FLT_MAX);
  EXPECT_EQ(d.mipLodBias, -16.0f);
}
