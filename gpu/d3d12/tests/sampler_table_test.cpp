// Texture-stage states as sampler descriptions: filters, anisotropy, the
// clamping of wrap, address modes, LOD bias and range, border colour and the
// comparison samplers of depth textures.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/d3d12/sampler_table.h"

using gpu::d3d12::SamplerDraw;
using gpu::d3d12::SamplerValues;
using gpu::d3d12::TranslateSampler;

namespace {

struct Stage {
  uint32_t st[32] = {};
  Stage() {
    st[0] = st[1] = st[2] = 1;  // wrap
    st[3] = st[4] = 2;          // linear
    st[5] = 2;                  // linear mip
  }
};

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

TEST(SamplerTable, FiltersAndAnisotropy) {
  struct Case {
    uint32_t mag, min, mip, stageAnisotropy, setting, levels, depthClass;
    uint32_t filter, maxAnisotropy;
  } cases[] = {
      {1, 1, 0, 0, 0, 1, 0, 0x00, 0},         // point everywhere
      {2, 2, 2, 0, 0, 4, 0, 0x15, 0},         // linear everywhere
      {2, 1, 1, 0, 0, 4, 0, 0x04, 0},         // linear magnification only
      {2, 2, 2, 0, 8, 4, 0, 0x55, 8},         // the setting on a mipmapped linear texture
      {2, 2, 2, 0, 8, 1, 0, 0x15, 0},         // one level: no forced anisotropy
      {2, 2, 0, 0, 8, 4, 0, 0x14, 0},         // no mips: no forced anisotropy
      {2, 2, 2, 0, 8, 4, 1, 0x94, 0},         // a depth texture keeps its comparison filter
      {1, 1, 0, 0, 0, 1, 2, 0x80, 0},         // point comparison
      {3, 3, 2, 4, 0, 1, 0, 0x55, 4},         // the stage's own anisotropic filter
      {3, 2, 2, 40, 0, 1, 0, 0x55, 16},       // at most 16
      {3, 2, 2, 0, 0, 1, 0, 0x15, 0},         // anisotropic with a maximum of 0 reads as 1
      {2, 2, 2, 4, 8, 4, 0, 0x55, 8},         // the setting wins over the stage's maximum
  };
  for (const Case& c : cases) {
    Stage s;
    s.st[3] = c.mag;
    s.st[4] = c.min;
    s.st[5] = c.mip;
    s.st[8] = c.stageAnisotropy;
    SamplerDraw draw;
    draw.anisotropySetting = c.setting;
    draw.levels = c.levels;
    draw.depthClass = c.depthClass;
    const SamplerValues v = TranslateSampler(s.st, draw);
    EXPECT_EQ(v.filter, c.filter) << c.mag << c.min << c.mip << " setting " << c.setting;
    EXPECT_EQ(v.maxAnisotropy, c.maxAnisotropy) << c.mag << c.min << c.mip << " setting " << c.setting;
    EXPECT_EQ(v.comparisonFunc, c.depthClass ? 8u : 0u);
  }
}

TEST(SamplerTable, WrapClampsOnlyForCoordinatesWithinTheUnitSquare) {
  struct Case {
    bool fixedTransform, withinUnit;
    uint32_t generation, transformFlags;
    uint32_t expectedU;
  } cases[] = {
      {false, true, 0, 0, 3},   // pretransformed or a program: clamp
      {false, false, 0, 0, 1},  // a coordinate of 1.5: wrap stays
      {true, true, 0, 0, 3},    // fixed transform with plain coordinates
      {true, true, 1, 0, 1},    // generated coordinates keep wrap
      {true, true, 0, 2, 1},    // transformed coordinates keep wrap
  };
  for (const Case& c : cases) {
    Stage s;
    s.st[28] = c.generation << 16;
    s.st[21] = c.transformFlags;
    SamplerDraw draw;
    draw.fixedTransform = c.fixedTransform;
    draw.coordinatesWithinUnit = c.withinUnit;
    const SamplerValues v = TranslateSampler(s.st, draw);
    EXPECT_EQ(v.addressU, c.expectedU);
    EXPECT_EQ(v.addressV, c.expectedU);
    EXPECT_EQ(v.addressW, 1u);  // w is never clamped by the rule
  }
}

TEST(SamplerTable, AddressModesLodRangeBiasAndBorder) {
  const uint32_t guest[] = {0, 1, 2, 3, 4, 5, 9};
  const uint32_t host[] = {1, 1, 2, 3, 4, 3, 1};
  for (size_t i = 0; i < 7; ++i) {
    Stage s;
    s.st[0] = s.st[1] = s.st[2] = guest[i];
    const SamplerValues v = TranslateSampler(s.st, SamplerDraw());
    EXPECT_EQ(v.addressU, host[i]) << guest[i];
    EXPECT_EQ(v.addressW, host[i]) << guest[i];
  }
  Stage s;
  s.st[6] = Bits(20.0f);
  EXPECT_FLOAT_EQ(TranslateSampler(s.st, SamplerDraw()).mipLodBias, 15.99f);
  s.st[6] = Bits(-20.0f);
  EXPECT_FLOAT_EQ(TranslateSampler(s.st, SamplerDraw()).mipLodBias, -16.0f);
  s.st[6] = Bits(0.5f);
  EXPECT_FLOAT_EQ(TranslateSampler(s.st, SamplerDraw()).mipLodBias, 0.5f);
  s.st[6] = 0x7FC00000u;  // NaN
  EXPECT_FLOAT_EQ(TranslateSampler(s.st, SamplerDraw()).mipLodBias, 0.0f);

  // Without mips only the level of state 7 is sampled.
  s.st[5] = 0;
  s.st[7] = 2;
  SamplerDraw fourLevels;
  fourLevels.levels = 4;
  SamplerValues v = TranslateSampler(s.st, fourLevels);
  EXPECT_FLOAT_EQ(v.minLod, 2.0f);
  EXPECT_FLOAT_EQ(v.maxLod, 2.0f);
  s.st[5] = 1;
  v = TranslateSampler(s.st, fourLevels);
  EXPECT_FLOAT_EQ(v.minLod, 2.0f);
  EXPECT_GT(v.maxLod, 1e38f);
  // A first level past the texture's last is held at its last.
  s.st[7] = 5000;
  EXPECT_FLOAT_EQ(TranslateSampler(s.st, fourLevels).minLod, 3.0f);
  s.st[7] = 2;

  s.st[29] = 0x80FF4000u;  // alpha 0x80, red 0xFF, green 0x40, blue 0
  v = TranslateSampler(s.st, SamplerDraw());
  EXPECT_FLOAT_EQ(v.borderColor[0], 1.0f);
  EXPECT_FLOAT_EQ(v.borderColor[1], 64.0f / 255.0f);
  EXPECT_FLOAT_EQ(v.borderColor[2], 0.0f);
  EXPECT_FLOAT_EQ(v.borderColor[3], 128.0f / 255.0f);
}

TEST(SamplerTable, DepthStagesCompareWithTheShadowFunction) {
  Stage s;
  SamplerDraw draw;
  draw.depthClass = 2;
  draw.compareFunction = 4;  // less-equal
  draw.anisotropySetting = 16;
  draw.levels = 8;
  const SamplerValues v = TranslateSampler(s.st, draw);
  EXPECT_EQ(v.filter, 0x94u);
  EXPECT_EQ(v.comparisonFunc, 4u);
  EXPECT_EQ(v.maxAnisotropy, 0u);
}
