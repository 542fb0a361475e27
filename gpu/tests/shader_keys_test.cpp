/*
 * Checks how draw state becomes the keys that select a vertex or pixel shader, and how a vertex
 * key is hashed. A test changes the fixture's draw state, vertex input or texture facts, has the
 * key built afresh and compares its fields with expected values. Hashes are computed again in the
 * tests with Hash64, so the seeds, the byte counts and the order of chaining are pinned along with
 * the fields. One test goes on to the generated shader text, to see that key flags reach it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gpu/draw_state.h"
#include "gpu/hash64.h"
#include "gpu/shader_keys.h"
#include "gpu/tests/log_capture.h"
#include "gpu/vertex_input.h"

namespace gpu {
namespace {

// GoogleTest makes a new fixture for each test, so nothing bound here carries over to the next
// one. Within a test the changes add up, and later checks rely on what earlier lines left set.
class ShaderKeys : public ::testing::Test {
 protected:
  // The default words make a program; an empty list leaves a shader without one. The handle has
  // bit 0 set, so with this binding the words alone decide whether the key is a program's.
  void BindProgram(std::vector<uint32_t> words = {0, 0x00200000, 0, 0x0F000001}) {
    auto shader = std::make_shared<VertexShader>();
    shader->programWords = std::move(words);
    state->vertexShader = shader;
    state->vertexShaderHandle = 0x8001;
  }
  // Word i of the definition holds 0x1000 + i, so a key field's value tells which word it was read
  // from.
  void BindPixelShader() {
    auto shader = std::make_shared<PixelShader>();
    for (uint32_t i = 0; i < 60; ++i) {
      const uint32_t word = 0x1000 + i;
      std::memcpy(shader->definition + 4 * i, &word, 4);
    }
    state->pixelShader = shader;
  }
  VertexShaderKey VsKey(uint32_t count = 100) {
    VertexShaderKey key;
    // The fill makes a field that the builder fails to write show up as 0xCD bytes instead of
    // passing for zero.
    std::memset(&key, 0xCD, sizeof(key));
    BuildVertexShaderKey(key, *state, input, count);
    return key;
  }
  PixelShaderKey PsKey() {
    PixelShaderKey key;
    std::memset(&key, 0xCD, sizeof(key));
    BuildPixelShaderKey(key, *state, facts);
    return key;
  }

  std::unique_ptr<DrawState> state = std::make_unique<DrawState>();
  VertexInput input;
  TextureStageInfo facts[4] = {};
};

TEST_F(ShaderKeys, VertexKeyOfAProgram) {
  BindProgram();
  input.topology = 0;
  state->renderStates[118] = 1;
  VertexShaderKey key = VsKey(4);
  EXPECT_EQ(1, key.isProgram);
  EXPECT_EQ(0, key.screenSpace);  // points
  EXPECT_EQ(0, key.worldSpace);
  EXPECT_EQ(1, key.pointSprite);
  // The fixed-function block and the hash field must be written as zero for a program, over the
  // 0xCD fill.
  const FixedFunctionKey zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &key.fixedFunction, sizeof(zero)));
  EXPECT_EQ(0u, key.vertexShaderHash);

  input.topology = 2;
  // Render state 118 is still 1 here, so the cleared pointSprite comes from the topology alone.
  // The same draw is screen-space with 6 vertices but not with 7, nor with 6 once render state 143
  // is set.
  key = VsKey(6);
  EXPECT_EQ(1, key.screenSpace);
  EXPECT_EQ(0, key.pointSprite);
  EXPECT_EQ(0, VsKey(7).screenSpace);
  state->renderStates[143] = 1;
  EXPECT_EQ(0, VsKey(6).screenSpace);
}

TEST_F(ShaderKeys, VertexKeyOfFixedFunction) {
  state->renderStates[102] = 1;
  state->vertexShaderHandle = 0x0142;
  VertexShaderKey key = VsKey();
  EXPECT_EQ(0, key.isProgram);
  EXPECT_EQ(1, key.worldSpace);
  EXPECT_EQ(1u, key.fixedFunction.lighting);
  input.pretransformed = 1;
  EXPECT_EQ(0, VsKey().worldSpace);
  // A declaration-only shader or a handle with bit 0 clear is fixed function.
  BindProgram({});
  EXPECT_EQ(0, VsKey().isProgram);
  // Puts the program words back, so that in the next check only the even handle makes the draw
  // fixed function.
  BindProgram();
  state->vertexShaderHandle = 0x0142;
  EXPECT_EQ(0, VsKey().isProgram);
}

// Setting bit 0 means a computed hash can't be zero. The planted 0x1234 has bit 0 clear, so
// getting it back shows that the stored value is returned without hashing the words again.
TEST_F(ShaderKeys, ProgramHashIsCachedWithBitZeroSet) {
  BindProgram();
  const std::vector<uint32_t>& words = state->vertexShader->programWords;
  const uint64_t expected = Hash64(words.data(), words.size() * 4, HashSeed) | 1;
  EXPECT_EQ(expected, VertexProgramHash(*state));
  EXPECT_EQ(expected, state->vertexShader->programHash);
  state->vertexShader->programHash = 0x1234;
  EXPECT_EQ(0x1234u, VertexProgramHash(*state));
}

TEST_F(ShaderKeys, VertexKeyHash) {
  BindProgram();
  input.usedRegisters = 0x0009;
  input.conversionKinds = 0x10;
  VertexShaderKey key = VsKey();
  const uint64_t kinds = input.conversionKinds;
  // The used registers are mixed into the seed, and only the eight bytes of conversion kinds are
  // hashed. The two flags set below are XORed into the finished hash, together 0xFFFF0000.
  const uint64_t plain = Hash64(&kinds, 8, 0x0009 ^ VertexProgramHash(*state));
  EXPECT_EQ(plain, VertexShaderKeyHash(*state, input, key));
  key.screenSpace = 1;
  key.pointSprite = 1;
  EXPECT_EQ(plain ^ 0xC3C30000 ^ 0x3C3C0000, VertexShaderKeyHash(*state, input, key));

  state->vertexShader.reset();
  state->vertexShaderHandle = 0x0142;
  key = VsKey();
  const uint32_t handle = 0x0142;
  // Each result seeds the next hash: first the handle, seeded with the used registers plus
  // 0x10000, then the conversion kinds, then the 24 bytes of the fixed-function block. The
  // pretransformed mark 0x5A5A goes into the last seed, not into the result.
  const uint64_t b = Hash64(&kinds, 8, Hash64(&handle, 4, 0x10009));
  EXPECT_EQ(Hash64(&key.fixedFunction, 24, b), VertexShaderKeyHash(*state, input, key));
  input.pretransformed = 1;
  key = VsKey();
  EXPECT_EQ(Hash64(&key.fixedFunction, 24, b ^ 0x5A5A), VertexShaderKeyHash(*state, input, key));
}

// The third texture coordinate output carries either the point size or oT3, not both. Changing the
// topology is enough to switch it back, with render state 118 still set.
TEST_F(ShaderKeys, PointSpriteProgramsPassThePointSize) {
  BindProgram();
  input.usedRegisters = 1;
  input.topology = 0;
  state->renderStates[118] = 1;
  const std::string text = GenerateVertexShader(*state, input, VsKey());
  EXPECT_NE(std::string::npos, text.find("    o.tc3 = oPts;\n"));
  EXPECT_EQ(std::string::npos, text.find("    o.tc3 = oT3;\n"));
  input.topology = 2;
  EXPECT_NE(std::string::npos, GenerateVertexShader(*state, input, VsKey()).find("    o.tc3 = oT3;\n"));
  EXPECT_TRUE(logcapture::Lines().empty());
  // Fixed function: the transformed epilogue.
  state->vertexShaderHandle = 0x0002;
  EXPECT_NE(std::string::npos, GenerateVertexShader(*state, input, VsKey()).find("    o.pos = cp;\n"));
}

TEST_F(ShaderKeys, PixelKeyCommonFields) {
  facts[1] = {1, 1, 2, 8};
  // Only stage 2 enters the mask: its value 4 gives bit 2, so the mask is 4, while the 3 in stage
  // 3 adds nothing.
  state->stageStates[2][11] = 4;
  state->stageStates[3][11] = 3;
  // The array is indexed in 32-bit words, so byte offset 0x37C is element 223.
  state->kelvin[0x37C / 4] = 0x1D00;
  state->kelvin[0x300 / 4] = 1;
  state->renderStates[141] = 5;
  const PixelShaderKey key = PsKey();
  EXPECT_EQ(0, std::memcmp(&facts, key.stageInfo, 16));
  EXPECT_EQ(4u, key.alphaKillMask);
  EXPECT_EQ(1u, key.flatShading);
  EXPECT_EQ(1u, key.twoSidedLighting);
  EXPECT_EQ(1u, key.alphaTest);
  EXPECT_EQ(0u, key.screenSpacePass);
  EXPECT_EQ(0u, key.hasProgram);
}

TEST_F(ShaderKeys, PixelKeyOfAProgram) {
  BindPixelShader();
  state->stageStates[0][12] = 4;  // stage states do not reach a program's key
  state->renderStates[136] = 0x7FFF;
  const PixelShaderKey key = PsKey();
  EXPECT_EQ(1u, key.hasProgram);
  EXPECT_EQ(0x1000u + 53, key.combinerCount);
  EXPECT_EQ(0x1000u + 34, key.rgbInputs[0]);
  // The eight outputs are consecutive words from 45, so the last one is word 52, just before the
  // combiner count in word 53.
  EXPECT_EQ(0x1000u + 45 + 7, key.rgbOutputs[7]);
  EXPECT_EQ(0x1000u + 7, key.alphaInputs[7]);
  EXPECT_EQ(0x1000u + 26, key.alphaOutputs[0]);
  EXPECT_EQ(0x1000u + 8, key.finalInputsABCD);
  EXPECT_EQ(0x1000u + 9, key.finalInputsEFG);
  EXPECT_EQ(0x1000u + 55, key.dotMapping);
  EXPECT_EQ(0x1000u + 56, key.inputTexture);
  EXPECT_EQ(0x1000u + 42, key.compareMode);
  EXPECT_EQ(0u, key.stages[0].colorOp);
  EXPECT_EQ(0u, key.projectedMask);
}

TEST_F(ShaderKeys, PixelKeyTextureModes) {
  BindPixelShader();
  const struct {
    uint32_t mode;
    TextureStageInfo info;
    uint32_t adapted;
  } cases[] = {
      {4, {0, 0, 0, 0}, 4},   {5, {0, 0, 0, 0}, 5},   {10, {0, 0, 0, 0}, 10}, {17, {0, 0, 0, 0}, 17},
      {1, {0, 0, 0, 0}, 0},   {9, {0, 0, 0, 0}, 0},   {31, {0, 0, 0, 0}, 0},  {1, {1, 0, 0, 0}, 1},
      {3, {1, 0, 0, 0}, 1},   {1, {1, 0, 2, 0}, 2},   {1, {2, 0, 0, 0}, 2},   {2, {3, 0, 0, 0}, 3},
      {13, {3, 0, 0, 0}, 14}, {14, {1, 0, 0, 0}, 13}, {14, {2, 0, 0, 0}, 13}, {9, {1, 0, 0, 0}, 9},
  };
  for (const auto& c : cases) {
    facts[2] = c.info;
    // Stage 2's mode starts at bit 10. Mode 13 goes in as 0x3400 and, with an info of {3, 0, 0,
    // 0}, is expected as 14, or 0x3800. Comparing the whole word also shows that the other stages
    // stay zero.
    state->renderStates[136] = c.mode << 10;
    EXPECT_EQ(c.adapted << 10, PsKey().textureModes) << c.mode << " kind " << int(c.info.kind);
  }
}

// Stage states 12-20 of a stage, in the game's order.
void SetStage(DrawState& state, int s, uint32_t colorOp, uint32_t c1, uint32_t c2, uint32_t c0,
              uint32_t alphaOp, uint32_t a1, uint32_t a2, uint32_t a0, uint32_t result = 1) {
  uint32_t* ss = state.stageStates[s];
  // The arguments numbered 0 come last in the parameter list but first in the state array, in
  // states 13 and 17.
  ss[12] = colorOp, ss[13] = c0, ss[14] = c1, ss[15] = c2;
  ss[16] = alphaOp, ss[17] = a0, ss[18] = a1, ss[19] = a2, ss[20] = result;
}

// Without a texture, an operation that reads an argument whose low digit is 2 becomes operation 2
// with first argument 1. Operation 2 reads only its first argument, so a 2 in the second changes
// nothing; 14 and 16 are replaced whatever their arguments. Colour and alpha are decided
// separately, as operation 18 shows, and the other arguments are kept.
TEST_F(ShaderKeys, PixelKeyStagesWithoutTextures) {
  const struct {
    uint32_t op, a1, a2, a0;
    bool colourReplaced, alphaReplaced;
  } cases[] = {
      {14, 0, 0, 0, true, true},    {16, 1, 1, 1, true, true},   {2, 2, 0, 0, true, true},
      {2, 0, 2, 0, false, false},   {3, 0, 2, 0, true, true},    {3, 2, 0, 0, false, false},
      {4, 0, 0x12, 0, true, true},  {4, 0, 0, 2, false, false},  {23, 0, 0, 0x22, true, true},
      {24, 0, 0, 2, true, true},    {18, 0, 2, 0, true, false},  {21, 2, 0, 0, true, true},
      {1, 2, 2, 2, false, false},
  };
  for (const auto& c : cases) {
    SetStage(*state, 0, c.op, c.a1, c.a2, c.a0, c.op, c.a1, c.a2, c.a0);
    const PixelShaderKey key = PsKey();
    const PixelShaderKey::Stage& stage = key.stages[0];
    EXPECT_EQ(c.colourReplaced ? 2u : c.op, stage.colorOp) << c.op;
    EXPECT_EQ(c.colourReplaced ? 1u : c.a1, stage.colorArg1) << c.op;
    EXPECT_EQ(c.alphaReplaced ? 2u : c.op, stage.alphaOp) << c.op;
    EXPECT_EQ(c.alphaReplaced ? 1u : c.a1, stage.alphaArg1) << c.op;
    EXPECT_EQ(c.a2, stage.colorArg2) << c.op;
    EXPECT_EQ(c.a0, stage.alphaArg0) << c.op;
  }
  // With a texture nothing is replaced.
  facts[0].kind = 1;
  SetStage(*state, 0, 14, 2, 2, 2, 14, 2, 2, 2);
  EXPECT_EQ(14u, PsKey().stages[0].colorOp);
}

TEST_F(ShaderKeys, PixelKeyStageWalkAndProjection) {
  // All three stages have a texture, so the replacement for missing textures can't alter the
  // operations checked here.
  facts[0].kind = facts[1].kind = facts[2].kind = 1;
  SetStage(*state, 0, 4, 2, 0, 3, 5, 2, 0, 4, 5);
  SetStage(*state, 1, 1, 2, 0, 0, 1, 2, 0, 0);
  SetStage(*state, 2, 4, 2, 0, 0, 4, 2, 0, 0);
  state->stageStates[0][21] = 0x102;
  state->stageStates[2][21] = 0x100;
  PixelShaderKey key = PsKey();
  const PixelShaderKey::Stage first{4, 2, 0, 3, 5, 2, 0, 4, 5};
  EXPECT_EQ(0, std::memcmp(&first, &key.stages[0], sizeof(first)));
  EXPECT_EQ(1u, key.stages[1].colorOp);  // the disabling stage is still written
  EXPECT_EQ(0u, key.stages[2].colorOp);  // and the walk ends there
  // Stage 2 also has 0x100 in state 21, but the walk ended at stage 1, so the mask is 1 and not 5.
  EXPECT_EQ(1u, key.projectedMask);
  // A bound vertex program projects every stage that the walk visits.
  auto shader = std::make_shared<VertexShader>();
  shader->programWords = {0, 0, 0, 1};
  state->vertexShader = shader;
  state->vertexShaderHandle = 1;
  EXPECT_EQ(3u, PsKey().projectedMask);
}

// Constants may change from draw to draw without selecting another shader, so the whole key must
// stay the same byte for byte.
TEST_F(ShaderKeys, PixelConstantsDoNotReachTheKey) {
  BindPixelShader();
  const PixelShaderKey before = PsKey();
  state->pixelConstants[3][1] = 0.5f;
  const PixelShaderKey after = PsKey();
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
}

}  // namespace
}  // namespace gpu
