// The pipeline key and the sampler states in Vulkan's values: formats,
// mirrored depth compares, stencil and blend tables, the vertex-input layout,
// dynamic states, sampler records and the border colour choice.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/pipeline_tables.h"

using namespace gpu;
using namespace gpu::vulkan;

namespace {

// A key for triangles with one colour target and all four channels written. Everything else is
// zero, so depth, stencil, blending and vertex attributes are off until a test turns them on.
StateDesc Key() {
  StateDesc key;
  std::memset(&key, 0, sizeof key);
  key.topologyClass = 2;
  key.hasColorTarget = 1;
  key.colorTargetFormat = 87;
  key.colorWriteMask = 15;
  return key;
}

}  // namespace

TEST(PipelineTables, FormatsComeFromTheDxgiTableAndUnknownCodesAreUndefined) {
  // Codes 87 and 44 both name the 8-bit BGRA format, one in DXGI and one in Vulkan. 99, 1 and 3
  // are real DXGI formats too, but the table does not carry them, so they give 0, Vulkan's
  // undefined format, just as 300 does.
  const uint32_t cases[][2] = {{87, 44}, {2, 109}, {24, 64}, {71, 133}, {98, 145}, {61, 9},
                               {99, 0},  {1, 0},   {0, 0},   {3, 0},    {300, 0}};
  for (const auto& c : cases) EXPECT_EQ(VulkanFormatFromDxgi(c[0]), c[1]) << c[0];
}

TEST(PipelineTables, DepthComparesAreMirroredAndStencilComparesAreNot) {
  // never, less, equal, less-equal, greater, not-equal, greater-equal, always
  const uint32_t mirrored[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  // The input counts from 1 and Vulkan's values from 0, hence f - 1. Mirroring swaps less with
  // greater and less-equal with greater-equal; the other four stay as they are. Input 2, less,
  // therefore gives 4, greater.
  for (uint32_t f = 1; f <= 8; ++f) EXPECT_EQ(MirroredDepthCompare(f), mirrored[f - 1]) << f;
  StateDesc key = Key();
  key.depthEnable = 1;
  key.depthFunction = 0x201;  // less
  key.stencilEnable = 1;
  key.stencilFunction = 0x201;
  const PipelineShape s = ShapePipeline(key, true);
  EXPECT_EQ(s.depthCompare, 4u);    // GREATER
  EXPECT_EQ(s.stencilCompare, 1u);  // LESS
  // The depth test follows depthEnable alone: this key has no depth target.
  EXPECT_EQ(s.depthTest, 1u);
}

TEST(PipelineTables, StencilBlendFactorAndEquationTables) {
  // Zero is a real operation here, Vulkan's "zero" with value 1, and does not mean unset. An
  // unknown code falls back to 0, "keep", which leaves the stencil buffer alone.
  const uint32_t stencil[][2] = {{0, 1},      {0x1E00, 0}, {0x1E01, 2}, {0x1E02, 3}, {0x1E03, 4},
                                 {0x150A, 5}, {0x8507, 6}, {0x8508, 7}, {0x1234, 0}};
  for (const auto& c : stencil) EXPECT_EQ(StencilOperation(c[0]), c[1]) << std::hex << c[0];
  // The columns are the code, the colour factor and the alpha factor. They differ only for the
  // factors that read a colour, 0x300, 0x301, 0x306 and 0x307, whose alpha side uses the matching
  // alpha factor: 0x300 gives 2 for colour and 6 for alpha. Unknown codes give 1, "one".
  const uint32_t factors[][3] = {{0, 0, 0},      {1, 1, 1},      {0x300, 2, 6},   {0x301, 3, 7}, {0x302, 6, 6},
                                 {0x303, 7, 7},  {0x304, 8, 8},  {0x305, 9, 9},   {0x306, 4, 8}, {0x307, 5, 9},
                                 {0x308, 14, 14}, {0x8001, 10, 10}, {0x8004, 11, 11}, {0x9999, 1, 1}};
  for (const auto& c : factors) {
    EXPECT_EQ(BlendFactor(c[0]).colour, c[1]) << std::hex << c[0];
    EXPECT_EQ(BlendFactor(c[0]).alpha, c[2]) << std::hex << c[0];
  }
  // The results do not follow the order of the codes, since Vulkan places min and max, 3 and 4,
  // after both subtractions.
  const uint32_t equations[][2] = {{0x8006, 0}, {0x8007, 3}, {0x8008, 4}, {0x8009, 0}, {0x800A, 1}, {0x800B, 2}};
  for (const auto& c : equations) EXPECT_EQ(BlendOperation(c[0]), c[1]) << std::hex << c[0];
}

TEST(PipelineTables, AttributesGetRunningLocationsAndBindingsUpToTheLargestUsed) {
  StateDesc key = Key();
  key.usedRegisters = (1 << 0) | (1 << 3) | (1 << 7);
  // A vertex format packs the DXGI format in the low byte, the stream from bit 8 and the byte
  // offset from bit 16. Register 3 thus reads stream 2 at offset 12.
  key.vertexFormats[0] = 6 | (0 << 8) | (0 << 16);
  key.vertexFormats[3] = 87 | (2 << 8) | (12 << 16);
  key.vertexFormats[7] = 16 | (0 << 8) | (24 << 16);
  key.vertexFormats[5] = 2;  // not in the mask
  const PipelineShape s = ShapePipeline(key, true);
  ASSERT_EQ(s.attributeCount, 3u);
  // Locations count the used registers in order, so register 3 gets location 1 and register 7 gets
  // location 2. A shader must number its inputs the same way.
  const PipelineShape::Attribute expected[3] = {{0, 0, 106, 0}, {1, 2, 44, 12}, {2, 0, 103, 24}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.attributes[i].location, expected[i].location) << i;
    EXPECT_EQ(s.attributes[i].binding, expected[i].binding) << i;
    EXPECT_EQ(s.attributes[i].format, expected[i].format) << i;
    EXPECT_EQ(s.attributes[i].offset, expected[i].offset) << i;
  }
  // The highest stream used is 2, so there are three bindings, including stream 1, which no
  // attribute reads.
  EXPECT_EQ(s.bindingCount, 3u);
  EXPECT_EQ(s.dynamicStateCount, 6u);
  // No attributes: no bindings and five dynamic states.
  EXPECT_EQ(ShapePipeline(Key(), true).bindingCount, 0u);
  EXPECT_EQ(ShapePipeline(Key(), true).dynamicStateCount, 5u);
}

TEST(PipelineTables, RasterStateFollowsTheClassFillModeAndBias) {
  // Inputs come first and the expected Vulkan values after them. Points ignore the winding as well
  // as culling: the front face stays 1, clockwise, although ccw is set. NaN compares unequal to
  // zero, so the slope has to be tested with "not equal"; a test by sign would leave the bias off.
  struct Case {
    const char* name;
    uint32_t topologyClass, fill, cull, ccw;
    bool wireframeDevice;
    float slope;
    uint32_t topology, polygon, cullMode, frontFace, bias;
  } cases[] = {
      {"triangles culled, front counter-clockwise", 2, 0x1B02, 1, 1, true, 0, 3, 0, 2, 0, 0},
      {"wireframe triangles", 2, 0x1B01, 0, 0, true, 0, 3, 1, 0, 1, 0},
      {"wireframe without the device feature", 2, 0x1B01, 0, 0, false, 0, 3, 0, 0, 1, 0},
      {"points never cull or go wireframe", 0, 0x1B01, 1, 1, true, 0, 0, 0, 0, 1, 0},
      {"lines", 1, 0x1B02, 0, 0, true, 0, 1, 0, 0, 1, 0},
      {"slope bias", 2, 0x1B02, 0, 0, true, -2.0f, 3, 0, 0, 1, 1},
      {"NaN slope still turns bias on", 2, 0x1B02, 0, 0, true, __builtin_nanf(""), 3, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    StateDesc key = Key();
    key.topologyClass = c.topologyClass;
    key.fillMode = c.fill;
    key.cullEnable = c.cull;
    key.frontCounterClockwise = c.ccw;
    key.slopeScaledDepthBias = c.slope;
    const PipelineShape s = ShapePipeline(key, c.wireframeDevice);
    EXPECT_EQ(s.topology, c.topology) << c.name;
    EXPECT_EQ(s.polygonMode, c.polygon) << c.name;
    EXPECT_EQ(s.cullMode, c.cullMode) << c.name;
    EXPECT_EQ(s.frontFace, c.frontFace) << c.name;
    EXPECT_EQ(s.depthBiasEnable, c.bias) << c.name;
  }
}

TEST(PipelineTables, ColourAndDepthAttachmentsComeFromTheBoundTargets) {
  StateDesc key = Key();
  key.blendEnable = 1;
  key.sourceFactor = 0x302;
  key.destinationFactor = 0x303;
  key.blendEquation = 0x8009;
  key.colorWriteMask = 7;
  key.hasDepthTarget = 1;
  PipelineShape s = ShapePipeline(key, true);
  // Both factors read alpha, so colour and alpha get the same values, 6 and 7.
  EXPECT_EQ(s.colourFormat, 44u);
  EXPECT_EQ(s.sourceColour, 6u);
  EXPECT_EQ(s.destinationAlpha, 7u);
  EXPECT_EQ(s.writeMask, 7u);
  EXPECT_EQ(s.depthFormat, 130u);
  // The key still asks for blending, but without a colour target the pipeline must drop it.
  key.hasColorTarget = 0;
  key.hasDepthTarget = 0;
  s = ShapePipeline(key, true);
  EXPECT_EQ(s.hasColour, 0u);
  EXPECT_EQ(s.blendEnable, 0u);
  EXPECT_EQ(s.depthFormat, 0u);
}

TEST(PipelineTables, SamplerStatesFollowTheStageAndTheDraw) {
  struct Case {
    const char* name;
    uint32_t min, mag, mip, u, v, w, maxAniso;
    SamplerContext context;
    uint32_t minLinear, mipLinear, au, av, aw, anisotropy;
  } cases[] = {
      {"point, wrap", 1, 1, 0, 1, 1, 1, 0, {}, 0, 0, 0, 0, 0, 1},
      {"wrap clamps in u and v only", 2, 2, 2, 1, 1, 1, 0, {true}, 1, 1, 2, 2, 0, 1},
      {"mirror, clamp, border, edge", 2, 2, 1, 2, 3, 4, 0, {}, 1, 0, 1, 2, 3, 1},
      {"forced anisotropy on a mipmapped image", 2, 2, 2, 1, 1, 1, 0, {false, 8, 6}, 1, 1, 0, 0, 0, 8},
      {"no forced anisotropy on one level", 2, 2, 2, 1, 1, 1, 0, {false, 8, 1}, 1, 1, 0, 0, 0, 1},
      {"anisotropic stage limited to 16", 3, 2, 0, 1, 1, 1, 32, {}, 1, 1, 0, 0, 0, 16},
      {"depth stage: no anisotropy, compare", 3, 3, 2, 3, 3, 3, 8, {false, 8, 6, 1, true, 2}, 1, 0, 2, 2, 2, 1},
  };
  for (const Case& c : cases) {
    uint32_t st[32] = {};
    // The stage keeps the magnification filter at 3 and the minification filter at 4, the reverse
    // of the order in the table above.
    st[4] = c.min, st[3] = c.mag, st[5] = c.mip;
    st[0] = c.u, st[1] = c.v, st[2] = c.w;
    st[8] = c.maxAniso;
    const SamplerState s = BuildSamplerState(st, c.context);
    EXPECT_EQ(s.minLinear, c.minLinear) << c.name;
    EXPECT_EQ(s.mipLinear, c.mipLinear) << c.name;
    EXPECT_EQ(s.addressU, c.au) << c.name;
    EXPECT_EQ(s.addressV, c.av) << c.name;
    EXPECT_EQ(s.addressW, c.aw) << c.name;
    EXPECT_EQ(s.maxAnisotropy, c.anisotropy) << c.name;
    EXPECT_EQ(s.compareOp, c.context.depthClass ? c.context.compareFunction : 0u) << c.name;
  }
}

TEST(PipelineTables, LodRangeBiasAndBorderColour) {
  uint32_t st[32] = {};
  st[0] = 4;  // border in u
  st[5] = 0;  // no mipmaps: maxLod = minLod
  st[7] = 2;
  const float bias = -0.5f;
  // Stage state 6 holds the bits of a float, so an assignment would store a converted integer
  // instead.
  std::memcpy(&st[6], &bias, 4);
  st[29] = 0x80FF0000;  // alpha 0x80, red
  SamplerContext fourLevels;
  fourLevels.levels = 4;
  SamplerState s = BuildSamplerState(st, fourLevels);
  EXPECT_EQ(s.minLod, 2.0f);
  EXPECT_EQ(s.maxLod, 2.0f);
  EXPECT_EQ(s.mipLodBias, -0.5f);
  EXPECT_FLOAT_EQ(s.border[0], 1.0f);
  EXPECT_FLOAT_EQ(s.border[3], 128.0f / 255.0f);
  st[0] = 1;  // no border mode: border stays zero
  st[5] = 1;
  s = BuildSamplerState(st, {});
  EXPECT_EQ(s.border[0], 0.0f);
  // With mipmaps on, the upper limit is 1000, the value Vulkan uses for no clamp.
  EXPECT_EQ(s.maxLod, 1000.0f);
  // A first level past the texture's last is held at its last, below maxLod.
  st[7] = 5000;
  s = BuildSamplerState(st, fourLevels);
  // Four levels end at level 3. Vulkan requires maxLod to be no less than minLod, so an unlimited
  // 5000 would break that rule against 1000.
  EXPECT_EQ(s.minLod, 3.0f);
  EXPECT_LE(s.minLod, s.maxLod);
  st[5] = 0;
  // A default context holds the first level at 0, and without mipmaps maxLod follows it.
  EXPECT_EQ(BuildSamplerState(st, {}).maxLod, 0.0f);
}

TEST(PipelineTables, BorderColourChoice) {
  struct Case {
    float border[4];
    bool customAvailable;
    uint32_t expected;
    // Colours that match a built-in one exactly use it even where custom colours are available.
    // Without custom colours the closest built-in is taken: opaque 0.25 becomes black, 2, and
    // opaque 0.9 white, 4. An alpha of 0.2 gives transparent black, 0, however bright the colour
    // is.
    bool custom;
  } cases[] = {
      {{0, 0, 0, 0}, true, 0, false},          {{0, 0, 0, 1}, true, 2, false},
      {{1, 1, 1, 1}, true, 4, false},          {{0.25f, 0.25f, 0.25f, 1}, false, 2, false},
      {{0.9f, 0.9f, 0.9f, 1}, false, 4, false}, {{0.9f, 0.1f, 0.9f, 0.2f}, false, 0, false},
      {{0.25f, 0.25f, 0.25f, 1}, true, 1000287003, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the check fails if the function leaves it
    // unwritten.
    bool custom = !c.custom;
    EXPECT_EQ(ChooseBorderColour(c.border, c.customAvailable, custom), c.expected) << c.border[0];
    EXPECT_EQ(custom, c.custom) << c.border[0];
  }
}
