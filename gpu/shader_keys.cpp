/*
 * Reduces a draw to the keys that select its shaders, and produces the vertex-shader text.
 * BuildVertexShaderKey comes first; VertexShaderKeyHash and GenerateVertexShader then need that
 * key with the same draw state and vertex input, because register use and conversion kinds live in
 * the input and not in the key. BuildPixelShaderKey stands apart from these and fills either the
 * combiner words or the fixed-function stages. Both builders zero the whole key first, so padding
 * and fields left alone hash the same from draw to draw.
 */
#include "gpu/shader_keys.h"

#include <cstddef>
#include <cstring>

#include "gpu/draw_state.h"
#include "gpu/hash64.h"
#include "gpu/shaders/fixed_function_vs.h"
#include "gpu/shaders/vertex_program.h"
#include "gpu/vertex_input.h"
#include "host/log.h"

namespace gpu {

// Two words and four arrays of eight take 136 bytes and the two final-combiner words 8 more, which
// gives 144.
static_assert(offsetof(PixelShaderKey, textureModes) == 144);
static_assert(offsetof(PixelShaderKey, stages) == 160);
static_assert(offsetof(PixelShaderKey, stageInfo) == 304);
static_assert(offsetof(PixelShaderKey, alphaTest) == 340);
static_assert(offsetof(VertexShaderKey, fixedFunction) == 4);

namespace {

constexpr uint32_t RsPointSprites = 118;
constexpr uint32_t RsTextureModes = 136;
constexpr uint32_t RsTwoSidedLighting = 141;
constexpr uint32_t RsDepthEnable = 143;

// An odd handle is not enough: a shader with a declaration but no program words takes the
// fixed-function path.
bool UsesProgram(const DrawState& state) {
  return (state.vertexShaderHandle & 1) && state.vertexShader &&
         !state.vertexShader->programWords.empty();
}

// The definition is a byte array, so the word is copied out instead of read through a cast
// pointer. The offset must leave four bytes inside the 240.
uint32_t DefinitionWord(const PixelShader& shader, uint32_t offset) {
  uint32_t word;
  std::memcpy(&word, shader.definition + offset, 4);
  return word;
}

// The texture-address mode of a stage adapted to what is bound there.
uint32_t AdaptTextureMode(uint32_t mode, const TextureStageInfo& info) {
  // With nothing bound, modes 4, 5, 10 and 17 survive and the others become 0.
  if (info.kind == 0) return (mode == 4 || mode == 5 || mode == 10 || mode == 17) ? mode : 0;
  // Modes 1 to 3 follow the bound texture, not the request: mode 3 over a plain 2D texture becomes
  // 1, while a 2D shadow stage gets 2.
  if (mode >= 1 && mode <= 3) {
    if (info.kind == 2) return 2;
    if (info.kind == 3) return 3;
    return info.depthClass != 0 ? 2 : 1;
  }
  if (mode == 13 || mode == 14) return info.kind == 3 ? 14 : 13;
  return mode;
}

// Whether a stage operation without a bound texture would read the texture.
bool ReadsMissingTexture(uint32_t op, uint32_t arg1, uint32_t arg2, uint32_t arg0, bool alpha) {
  // The low four bits of an argument choose its source, so 0x12 counts as a texture read just as 2
  // does.
  auto texture = [](uint32_t arg) { return (arg & 0xF) == 2; };
  if (op < 2) return false;
  // These two operations count as reading the texture whatever their arguments say; the tests
  // below look only at the arguments that the operation uses.
  if (op == 14 || op == 16) return true;
  if (op == 2) return texture(arg1);
  if (op == 3) return texture(arg2);
  if (alpha && op >= 18 && op <= 21) return texture(arg1);
  if (texture(arg1) || texture(arg2)) return true;
  return (op == 23 || op == 24) && texture(arg0);
}

}  // namespace

void BuildVertexShaderKey(VertexShaderKey& key, const DrawState& state, const VertexInput& input,
                          uint32_t count) {
  std::memset(&key, 0, sizeof(key));
  const bool program = UsesProgram(state);
  key.isProgram = program ? 1 : 0;
  key.screenSpace =
      (count <= 6 && input.topology != 0 && state.renderStates[RsDepthEnable] == 0) ? 1 : 0;
  if (program) {
    key.pointSprite = (input.topology == 0 && state.renderStates[RsPointSprites] != 0) ? 1 : 0;
  } else {
    key.worldSpace = input.pretransformed ? 0 : 1;
    BuildFixedFunctionKey(key.fixedFunction, state);
  }
}

// Computes the hash on first use and caches it in the shared shader object, so programWords must
// not change afterwards. Setting bit 0 keeps a computed hash from being 0, the value that means
// not yet computed.
uint64_t VertexProgramHash(const DrawState& state) {
  VertexShader* shader = state.vertexShader.get();
  if (!shader) return 0;
  if (shader->programHash == 0) {
    shader->programHash =
        Hash64(shader->programWords.data(), shader->programWords.size() * 4, HashSeed) | 1;
  }
  return shader->programHash;
}

uint64_t VertexShaderKeyHash(const DrawState& state, const VertexInput& input,
                             const VertexShaderKey& key) {
  uint64_t a;
  if (key.isProgram) {
    a = input.usedRegisters ^ VertexProgramHash(state);
  } else {
    const uint32_t handle = state.vertexShaderHandle;
    // A fixed-function draw has no program to hash, so its handle stands in, with the used
    // registers in the seed.
    a = Hash64(&handle, 4, uint64_t{input.usedRegisters} | 0x10000);
  }
  const uint64_t kinds = input.conversionKinds;
  uint64_t b = Hash64(&kinds, 8, a);
  // Each flag flips its own bit pattern. Screen space and point sprite together flip 0xFFFF0000,
  // which differs from either alone, so the combinations stay distinct.
  if (!key.isProgram && input.pretransformed) b ^= 0x5A5A;
  if (key.screenSpace) b ^= 0xC3C30000;
  if (key.pointSprite) b ^= 0x3C3C0000;
  // A program's fixedFunction part is all zero and would tell nothing apart.
  if (key.isProgram) return b;
  return Hash64(&key.fixedFunction, sizeof(key.fixedFunction), b);
}

std::string GenerateVertexShader(const DrawState& state, const VertexInput& input,
                                 const VertexShaderKey& key) {
  if (!key.isProgram) {
    return GenerateFixedFunctionVertexShader(input.usedRegisters, input.pretransformed != 0,
                                             input.conversionKinds, key.fixedFunction);
  }
  static const std::vector<uint32_t> kNoWords;
  // The empty list gives the reference something to bind to when the state holds no shader.
  const std::vector<uint32_t>& words =
      state.vertexShader ? state.vertexShader->programWords : kNoWords;
  std::string text = TranslateVertexProgram(words, input.usedRegisters, input.conversionKinds);
  if (key.pointSprite) {
    // The point size reaches the sprite geometry shader in tc3.x.
    static const char kFrom[] = "    o.tc3 = oT3;\n";
    static const char kTo[] = "    o.tc3 = oPts;\n";
    // The search needs the translator's exact line, with its indentation and newline. Without a
    // match the text is returned unpatched after the log entry.
    const size_t at = text.find(kFrom);
    if (at == std::string::npos) {
      Log(LogError, "d3d12: a vertex shader no longer fits SpriteSizeHlsl");
    } else {
      text.replace(at, sizeof(kFrom) - 1, kTo);
    }
  }
  return text;
}

void BuildPixelShaderKey(PixelShaderKey& key, const DrawState& state,
                         const TextureStageInfo stageInfo[4]) {
  std::memset(&key, 0, sizeof(key));
  std::memcpy(key.stageInfo, stageInfo, sizeof(key.stageInfo));
  for (uint32_t s = 0; s < 4; ++s) {
    // One bit per stage: the value 4 in stages 0 and 2 gives a mask of 5.
    if (state.stageStates[s][11] == 4) key.alphaKillMask |= 1u << s;
  }
  key.flatShading = ReadRegister(state, 0x37C) == 0x1D00 ? 1 : 0;
  key.twoSidedLighting = state.renderStates[RsTwoSidedLighting] != 0 ? 1 : 0;
  key.alphaTest = ReadRegister(state, 0x300) != 0 ? 1 : 0;

  if (const PixelShader* shader = state.pixelShader.get()) {
    key.hasProgram = 1;
    key.combinerCount = DefinitionWord(*shader, PixelShader::CombinerCount);
    // All eight stages are copied whatever combinerCount says.
    for (uint32_t i = 0; i < 8; ++i) {
      key.rgbInputs[i] = DefinitionWord(*shader, PixelShader::RgbInputs + 4 * i);
      key.rgbOutputs[i] = DefinitionWord(*shader, PixelShader::RgbOutputs + 4 * i);
      key.alphaInputs[i] = DefinitionWord(*shader, PixelShader::AlphaInputs + 4 * i);
      key.alphaOutputs[i] = DefinitionWord(*shader, PixelShader::AlphaOutputs + 4 * i);
    }
    key.finalInputsABCD = DefinitionWord(*shader, PixelShader::FinalInputs);
    key.finalInputsEFG = DefinitionWord(*shader, PixelShader::FinalInputs + 4);
    key.dotMapping = DefinitionWord(*shader, PixelShader::DotMapping);
    key.inputTexture = DefinitionWord(*shader, PixelShader::InputTexture);
    key.compareMode = DefinitionWord(*shader, PixelShader::CompareMode);
    // The modes come from the render state, not from the definition's own word, at five bits per
    // stage. For example 0x60 asks for mode 3 in stage 1; with a 2D texture there it is stored as
    // 0x20, mode 1.
    const uint32_t modes = state.renderStates[RsTextureModes];
    for (uint32_t s = 0; s < 4; ++s) {
      const uint32_t mode = AdaptTextureMode((modes >> (5 * s)) & 31, stageInfo[s]);
      key.textureModes |= mode << (5 * s);
    }
    // With a pixel program the fixed-function stages and projectedMask stay zero.
    return;
  }

  const bool program = UsesProgram(state);
  for (uint32_t s = 0; s < 4; ++s) {
    const uint32_t* ss = state.stageStates[s];
    PixelShaderKey::Stage& stage = key.stages[s];
    // The values follow the field order of Stage, whereas the state keeps argument 0 ahead of
    // argument 1: slot 13 goes to colorArg0 and slot 17 to alphaArg0.
    stage = {ss[12], ss[14], ss[15], ss[13], ss[16], ss[18], ss[19], ss[17], ss[20]};
    // An operation that would read the absent texture is replaced by operation 2, which looks at
    // argument 1 alone, with source 1 there. Colour and alpha are judged separately, so one can
    // change while the other stays.
    if (stageInfo[s].kind == 0) {
      if (ReadsMissingTexture(stage.colorOp, stage.colorArg1, stage.colorArg2, stage.colorArg0,
                              false)) {
        stage.colorOp = 2;
        stage.colorArg1 = 1;
      }
      if (ReadsMissingTexture(stage.alphaOp, stage.alphaArg1, stage.alphaArg2, stage.alphaArg0,
                              true)) {
        stage.alphaOp = 2;
        stage.alphaArg1 = 1;
      }
    }
    if (program || (ss[21] & 0x100)) key.projectedMask |= 1u << s;
    // The first stage with a colour operation below 2 is still recorded, then the loop ends.
    // Leftover operations in later stages therefore cannot split otherwise equal keys.
    if (ss[12] < 2) break;
  }
}

}  // namespace gpu
