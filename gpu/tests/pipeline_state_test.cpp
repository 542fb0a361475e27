/*
 * Checks how recorded draw state becomes a pipeline description and shader constants. Each test
 * fills a fresh record, by register offset or render-state index, runs one or more translation
 * functions on it and compares the fields they wrote. Within a test the cases often share one
 * fixture, so later expectations rest on values set earlier, and reordering the steps changes the
 * results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "gpu/draw_constants.h"
#include "gpu/draw_helpers.h"
#include "gpu/draw_state.h"
#include "gpu/pipeline_state.h"
#include "gpu/tests/fake_guest.h"
#include "gpu/vertex_input.h"

namespace gpu {
namespace {

// Copies the bit pattern, where a cast would convert the number: 2.0f gives 0x40000000, not 2.
// Registers and render states hold floats in this form.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

struct Fixture {
  std::unique_ptr<DrawState> state = std::make_unique<DrawState>();
  VertexInput input;
  StateDesc desc{};
  DrawConstants dc{};
  // The method is a byte offset and registers are four bytes wide, so 0x304 lands in element 0xC1.
  void Reg(uint32_t method, uint32_t value) { state->kelvin[method / 4] = value; }
};

TEST(PipelineState, CompareFunctions) {
  // Codes 0x200 to 0x207 map to 1 to 8, so 0x203 gives 4. The values just outside that range, and
  // zero, fall back to 8.
  const uint32_t cases[][2] = {{0x200, 1}, {0x203, 4}, {0x207, 8}, {0x1FF, 8}, {0x208, 8}, {0, 8}};
  for (auto [in, out] : cases) EXPECT_EQ(out, CompareFuncFromNv(in)) << in;
}

TEST(PipelineState, Blend) {
  struct Case {
    uint32_t enable, mask;
    uint32_t blendEnable, source, writeMask;
  };
  // The register's mask has a byte per channel, with blue lowest and alpha highest, while the
  // result has a bit per channel, with red lowest. So 0x01000001 becomes 4 + 8 = 0xC. With
  // blending off the source factor stays 0 although its register is set.
  const Case cases[] = {
      {0, 0x01010101, 0, 0, 0xF},
      {1, 0x00010000, 1, 0x302, 0x1},  // red only
      {1, 0x01000001, 1, 0x302, 0xC},  // blue and alpha
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Reg(0x304, c.enable);
    f.Reg(0x344, 0x302);
    f.Reg(0x358, c.mask);
    TranslateBlend(*f.state, f.desc);
    EXPECT_EQ(c.blendEnable, f.desc.blendEnable);
    EXPECT_EQ(c.source, f.desc.sourceFactor);
    EXPECT_EQ(c.writeMask, f.desc.colorWriteMask);
  }
}

TEST(PipelineState, DepthStencilAndRaster) {
  Fixture f;
  f.state->renderStates[143] = 1;
  f.state->renderStates[144] = 1;
  f.state->renderStates[145] = 0x1E01;
  f.Reg(0x35C, 1);
  f.Reg(0x354, 0x203);
  f.Reg(0x364, 0x206);
  // Both stencil masks keep only their low byte: 0x1F0 becomes 0xF0 here and 0x10F becomes 0x0F
  // below.
  f.Reg(0x36C, 0x1F0);
  f.Reg(0x360, 0x10F);
  f.Reg(0x374, 0x1E02);
  f.Reg(0x378, 0x1E03);
  TranslateDepthStencil(*f.state, f.input, nullptr, f.desc);
  EXPECT_EQ(1u, f.desc.depthWrite);
  EXPECT_EQ(0x203u, f.desc.depthFunction);
  EXPECT_EQ(0x206u, f.desc.stencilFunction);
  EXPECT_EQ(0xF0u, f.desc.stencilReadMask);
  EXPECT_EQ(0x0Fu, f.desc.stencilWriteMask);
  EXPECT_EQ(0x1E01u, f.desc.stencilFail);
  EXPECT_EQ(0x1E03u, f.desc.stencilPass);

  // A 36-vertex occlusion box without colour or depth writes while visibility testing is on.
  f.Reg(0x35C, 0);
  f.Reg(0x17CC, 1);
  f.input.vertexCount = 36;
  // The colour mask register was never written, so it is zero as well. With all the conditions met
  // the compare becomes 0x207 in place of the 0x203 in the register; one vertex fewer keeps 0x203.
  StateDesc box{};
  TranslateDepthStencil(*f.state, f.input, nullptr, box);
  EXPECT_EQ(0x207u, box.depthFunction);
  f.input.vertexCount = 35;
  StateDesc other{};
  TranslateDepthStencil(*f.state, f.input, nullptr, other);
  EXPECT_EQ(0x203u, other.depthFunction);

  // The slope-scaled bias: triangles only, scaled to host pixels.
  f.Reg(0x338, 1);
  f.Reg(0x384, Bits(2.0f));
  TargetRecord target;
  target.width = 640;
  target.hostWidth = 1280;
  StateDesc scaled{};
  TranslateDepthStencil(*f.state, f.input, &target, scaled);
  // 2.0 is doubled because the host target is 1280 wide for 640 guest pixels, and its sign is
  // flipped.
  EXPECT_EQ(-4.0f, scaled.slopeScaledDepthBias);

  // Culling is for triangles; points and lines never cull or take a slope bias.
  f.state->renderStates[147] = 0x900;
  f.state->renderStates[139] = 0x1B01;
  TranslateRaster(*f.state, f.input, f.desc);
  EXPECT_EQ(1u, f.desc.cullEnable);
  EXPECT_EQ(1u, f.desc.frontCounterClockwise);
  EXPECT_EQ(0x1B01u, f.desc.fillMode);
  for (uint8_t topology : {0, 1}) {
    f.input.topology = topology;
    StateDesc lines{};
    TranslateRaster(*f.state, f.input, lines);
    TranslateDepthStencil(*f.state, f.input, &target, lines);
    EXPECT_EQ(0u, lines.cullEnable);
    EXPECT_EQ(0.0f, lines.slopeScaledDepthBias);
  }
}

TEST(DrawConstants, BaseFogAndCombiners) {
  Fixture f;
  f.state->depthScale = 65535.0f;
  f.Reg(0x340, 0x1280);
  f.Reg(0x33C, 0x204);
  FillBaseConstants(*f.state, {640, 480}, f.dc);
  EXPECT_EQ(640.0f, f.dc.surf[0]);
  EXPECT_FLOAT_EQ(1 / 65535.0f, f.dc.surf[2]);
  // Only the low byte of 0x1280 counts, and 0x80 is 128.
  EXPECT_EQ(128.0f, f.dc.misc[0]);
  EXPECT_EQ(7.0f, f.dc.misc[1]);  // alpha test off
  f.Reg(0x300, 1);
  FillBaseConstants(*f.state, {640, 480}, f.dc);
  // The compare code here counts from zero, so 0x204 gives 4, unlike the one-based result of
  // CompareFuncFromNv. A code past the range, such as 0x208 below, gives 7, the same as with the
  // test off.
  EXPECT_EQ(4.0f, f.dc.misc[1]);
  f.Reg(0x33C, 0x208);
  FillBaseConstants(*f.state, {640, 480}, f.dc);
  EXPECT_EQ(7.0f, f.dc.misc[1]);
  EXPECT_EQ(1.0f, f.dc.ext[0]);

  f.state->renderStates[92] = 1;
  f.state->renderStates[94] = Bits(10.0f);
  f.state->renderStates[95] = Bits(100.0f);
  f.state->renderStates[96] = Bits(0.5f);
  f.state->renderStates[138] = 0xFF0000FF;
  // With true, fixed values replace render states 94 to 96; with false, below, those states pass
  // through as 10, 100 and 0.5. The colour is unpacked to red, green, blue, alpha, so the low byte
  // 0xFF becomes the third value.
  FillFogConstants(*f.state, true, f.dc);
  EXPECT_EQ((std::vector<float>{1, 0, 0, 3}), std::vector<float>(f.dc.fogp, f.dc.fogp + 4));
  FillFogConstants(*f.state, false, f.dc);
  EXPECT_EQ((std::vector<float>{10, 100, 0.5f, 0}), std::vector<float>(f.dc.fogp, f.dc.fogp + 4));
  EXPECT_EQ((std::vector<float>{0, 0, 1, 1}), std::vector<float>(f.dc.fogcolor, f.dc.fogcolor + 4));
  f.state->renderStates[92] = 0;
  FillFogConstants(*f.state, false, f.dc);
  EXPECT_EQ(0.0f, f.dc.fogp[0]);

  f.Reg(0xA6C, 0x80FF0000);  // stage 3's first constant
  f.Reg(0x1E24, 0xFF00FF00);
  FillCombinerConstants(*f.state, f.dc);
  // Each stage has two constants in this array, so the first one of stage 3 is entry 6. Its top
  // byte, 0x80, is alpha and comes last.
  EXPECT_EQ(1.0f, f.dc.pc[6][0]);
  EXPECT_FLOAT_EQ(128 / 255.0f, f.dc.pc[6][3]);
  EXPECT_EQ(1.0f, f.dc.pc[17][1]);
}

TEST(DrawConstants, DepthFromW) {
  Fixture f;
  f.state->depthScale = 16777215.0f;
  f.state->renderStates[143] = 2;
  VertexShaderKey key{};
  f.desc.topologyClass = 2;
  // A zero there gives no near and far planes to derive, so a fallback range is used, with a scale
  // of about 1/65535.
  FillDepthConstants(*f.state, key, f.desc, f.dc);  // projection P[2][2] = 0
  EXPECT_FLOAT_EQ(1.0f, f.dc.zparams[1]);
  EXPECT_NEAR(1.5259e-5, f.dc.zparams[0], 1e-9);

  // A perspective projection with near 1 and far 100.
  float* p = f.state->transforms[3];
  // These follow far / (far - near) = 100/99 and -near * far / (far - near) = -100/99. The planes
  // are recovered from them: the first result is 1 / (far - near) = 1/99 and the second is far
  // itself.
  p[0] = p[5] = 1;
  p[10] = 100.0f / 99.0f;
  p[11] = 1;
  p[14] = -100.0f / 99.0f;
  FillDepthConstants(*f.state, key, f.desc, f.dc);
  EXPECT_NEAR(1.0f / 99.0f, f.dc.zparams[0], 1e-5);
  EXPECT_NEAR(100.0f, f.dc.zparams[1], 1e-3);

  // Bias without depth from w: divided by the depth scale.
  f.state->renderStates[143] = 1;
  f.Reg(0x338, 1);
  f.Reg(0x388, Bits(16777215.0f));
  FillDepthConstants(*f.state, key, f.desc, f.dc);
  EXPECT_EQ(0.0f, f.dc.zparams[0]);
  EXPECT_FLOAT_EQ(1.0f, f.dc.zparams[2]);
}

TEST(DrawConstants, TransformsAndLights) {
  Fixture f;
  float* world = f.state->transforms[256];
  float* view = f.state->transforms[2];
  float* projection = f.state->transforms[3];
  // Element i * 5 is on the diagonal, so this makes three identity matrices before single elements
  // are changed.
  for (int i = 0; i < 4; ++i) world[i * 5] = view[i * 5] = projection[i * 5] = 1;
  world[0] = 2;      // scale x by 2
  view[12] = 5;      // translate x by 5
  f.state->viewport = {0, 0, 320, 240, 0, 1};
  FillTransformConstants(*f.state, {640, 480}, f.dc);
  // wv's first row is (2, 0, 0, 0): column 0 holds (2, 0, 0, 5).
  EXPECT_EQ((std::vector<float>{2, 0, 0, 5}), std::vector<float>(f.dc.wv, f.dc.wv + 4));
  // The normal matrix takes the inverse, so a scale of 2 becomes 0.5.
  EXPECT_EQ(0.5f, f.dc.wvn[0]);
  // The viewport's top-left quarter: x' = 0.5 x (2X + 5W) - 0.5W.
  EXPECT_EQ((std::vector<float>{1, 0, 0, 2}), std::vector<float>(f.dc.wvp, f.dc.wvp + 4));

  world[0] = 0;  // singular
  FillTransformConstants(*f.state, {640, 480}, f.dc);
  // A singular matrix has no inverse; zeros are written so that no infinity or NaN reaches the
  // shader.
  for (float v : f.dc.wvn) EXPECT_EQ(0.0f, v);

  FixedFunctionKey key{};
  // Each light has two bits in the key, so light 1 starts at bit 2. It also has seven rows in the
  // constants, which puts its first row at lt[7].
  key.lightKinds = 3u << 2;  // light 1 directional
  float light[26] = {};
  light[1] = 1;       // diffuse red
  light[13] = 1;      // position x
  light[16] = 1;      // direction x
  light[19] = 25;     // range
  light[24] = 2.0f * std::acos(0.5f);  // theta
  std::memcpy(f.state->lights[1], light, 104);
  f.state->materialPower = 8;
  FillLightConstants(*f.state, key, f.dc);
  EXPECT_EQ(1.0f, f.dc.lt[7][0]);
  // The position goes through the view only: 1 + 5 = 6. The world matrix, whose x scale is now 0,
  // would have given 5. The range travels in the fourth value.
  EXPECT_EQ((std::vector<float>{6, 0, 0, 25}), std::vector<float>(f.dc.lt[10], f.dc.lt[10] + 4));
  EXPECT_EQ(1.0f, f.dc.lt[11][0]);  // a direction takes no translation
  // The stored value is the cosine of half the angle, which spares the shader from computing it.
  EXPECT_NEAR(0.5f, f.dc.lt[13][0], 1e-6);
  EXPECT_EQ(0.0f, f.dc.lt[0][0]);   // light 0 is off
  EXPECT_EQ(8.0f, f.dc.mat[4][0]);
}

TEST(DrawConstants, StagesAndHalfPixel) {
  test::FakeGuest guest;
  Fixture f;
  guest.Header(test::Virtual, test::TextureCommon, 0, test::FormatWord(0x06, 6, 5, 1), 0);  // 64 x 32
  f.state->textures[1] = test::Virtual;
  f.state->stageStates[1][22] = Bits(1.0f);
  f.state->stageStates[1][24] = Bits(4.0f);
  f.state->stageStates[1][25] = Bits(3.0f);
  StageBinding binding;
  binding.sampledTarget[1] = 1;
  binding.downsample[1] = 2.0f;  // n = 3
  FillStageConstants(*f.state, binding, -0.5f, f.dc);
  EXPECT_EQ(64.0f, f.dc.texsize[1][0]);
  EXPECT_EQ(32.0f, f.dc.texsize[1][1]);
  EXPECT_FLOAT_EQ(3.0f / (3 * 64), f.dc.spread[1][0]);
  EXPECT_EQ(3.0f, f.dc.spread[1][2]);
  // Only a stage that samples a render target gets the shift; stage 0 does not, so it stays 0.
  EXPECT_EQ(-0.5f, f.dc.rtshift[1]);
  EXPECT_EQ(0.0f, f.dc.rtshift[0]);
  // The last two values are swapped against the state order: state 25 comes before state 24. State
  // 23 was left at zero.
  EXPECT_EQ((std::vector<float>{1, 0, 3, 4}), std::vector<float>(f.dc.bumpmat[1], f.dc.bumpmat[1] + 4));

  VertexShaderKey key{};
  // Half a pixel at a scale of 2 is 1, with a negative sign. The empty program below gets no
  // offset.
  EXPECT_EQ(-1.0f, HalfPixelOffset(*f.state, key, 2.0f));
  key.isProgram = 1;
  f.state->vertexShader = std::make_shared<VertexShader>();
  EXPECT_EQ(0.0f, HalfPixelOffset(*f.state, key, 2.0f));
}

TEST(DrawConstants, ScissorRectangles) {
  Fixture f;
  f.state->viewport = {10, 20, 100, 50, 0, 1};
  ScissorRect r = ComputeScissorRect(*f.state, 640, 1280, 960);
  // Guest pixels are scaled by 1280 / 640 = 2, and the size becomes an edge: (10 + 100) * 2 = 220
  // and (20 + 50) * 2 = 140.
  EXPECT_EQ((std::vector<int32_t>{20, 40, 220, 140}), (std::vector<int32_t>{r.left, r.top, r.right, r.bottom}));
  f.state->scissorCount = 1;
  f.state->scissors[0] = {0, 0, 1000, 1000};  // larger than the viewport: no change
  r = ComputeScissorRect(*f.state, 640, 1280, 960);
  EXPECT_EQ((std::vector<int32_t>{20, 40, 220, 140}), (std::vector<int32_t>{r.left, r.top, r.right, r.bottom}));
  // A scissor holds edges, not a size. It is intersected with the viewport before scaling, so the
  // right edge is min(110, 50) * 2 = 100.
  f.state->scissors[0] = {15, 25, 50, 60};
  r = ComputeScissorRect(*f.state, 640, 1280, 960);
  EXPECT_EQ((std::vector<int32_t>{30, 50, 100, 120}), (std::vector<int32_t>{r.left, r.top, r.right, r.bottom}));
  f.state->scissorCount = 0;
  f.state->viewport = {0, 0, 4000, 4000, 0, 1};  // larger than the host target: clamped
  r = ComputeScissorRect(*f.state, 640, 640, 480);
  EXPECT_EQ((std::vector<int32_t>{0, 0, 640, 480}), (std::vector<int32_t>{r.left, r.top, r.right, r.bottom}));
}

}  // namespace
}  // namespace gpu
