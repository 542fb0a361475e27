/*
 * Builds a list of named shader texts with their compile profiles, for use by tests that need
 * broad coverage. Goldens come first, then the point-sprite and motion shaders, then texts
 * generated by loops over vertex programs, fixed-function keys and pixel keys. Two local helpers
 * add the finished form beside the raw one. Names carry the loop value, so a failing entry can be
 * traced to its key.
 */
#include "gpu/shaders/tests/generated_shaders.h"

#include "gpu/shader_keys.h"
#include "gpu/shaders/fixed_function_vs.h"
#include "gpu/shaders/motion_shaders.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/point_sprite_gs.h"
#include "gpu/shaders/tests/goldens.h"
#include "gpu/shaders/tests/vp_builder.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/shaders/vertex_program.h"

namespace gpu {

std::vector<GeneratedShader> GeneratedShaders() {
  std::vector<GeneratedShader> shaders;
  // Adds two entries per text. The finished one applies the reversed clip first and the
  // screen-edge outputs to its result.
  auto vertex = [&](const std::string& name, const std::string& text) {
    shaders.push_back({name, text, "vs_6_0"});
    shaders.push_back({name + " finished", AddScreenEdgeOutputs(ApplyReversedClip(text)), "vs_6_0"});
  };
  // A screen-space pass's pixel shader comes finished from the generator.
  auto pixel = [&](const std::string& name, const std::string& text, bool finished = false) {
    shaders.push_back({name, text, "ps_6_0"});
    if (!finished) shaders.push_back({name + " finished", AddScreenEdgeOutputs(text), "ps_6_0"});
  };
  // A golden that does not exist comes back empty and would enter the list as an empty shader.
  vertex("golden vertex_program", golden::Text("vertex_program"));
  vertex("golden fixed_function_lit", golden::Text("fixed_function_lit"));
  vertex("golden fixed_function_pretransformed", golden::Text("fixed_function_pretransformed"));
  pixel("golden pixel_fixed_function", golden::Text("pixel_fixed_function"));
  pixel("golden pixel_combiners", golden::Text("pixel_combiners"));
  shaders.push_back({"point sprite", PointSpriteGeometryShader(), "gs_6_0"});
  shaders.push_back({"motion pixel", MotionPixelShaderText(), "ps_6_0"});

  // Vertex programs: one per MAC operation with an ILU operation beside it,
  // and the motion shader of each.
  using namespace vpb;
  // The remainders vary the other fields along with mac: ilu is mac % 8, so mac 8 has ILU
  // operation 0, and outputs run from 3 to 11. Only mac 7 uses relative addressing. The first
  // instruction writes the position, output 0, in every program.
  for (uint32_t mac = 1; mac <= 13; ++mac) {
    const std::vector<uint32_t> words = Program({
        {.mac = DP4, .constant = 4, .a = {Input, 0}, .b = {Const, 0}, .macMask = 15, .outMask = 15, .outBank = 1},
        {.mac = mac, .ilu = mac % 8, .constant = 20 + mac, .input = mac % 16, .a = {Input, 0},
         .b = {Temp, mac % 12}, .c = {Const, 0, Swizzle(3, 2, 1, 0), true}, .macMask = 15, .temp = mac % 12,
         .iluMask = 3, .outMask = 12, .outBank = 1, .outAddress = 3 + mac % 9, .relative = mac == 7, .end = 1},
    });
    const std::string text = TranslateVertexProgram(words, 0xFFFF, 0);
    vertex("vertex program " + std::to_string(mac), text);
    // The motion shader is derived from the text after the reversed clip but without the
    // screen-edge outputs.
    shaders.push_back({"motion vertex " + std::to_string(mac), GenerateMotionVertexShader(ApplyReversedClip(text)),
                       "vs_6_0"});
  }

  // Fixed-function vertex keys: lighting, light kinds and texture stages.
  for (uint32_t variant = 0; variant < 6; ++variant) {
    FixedFunctionKey key{};
    key.lighting = variant == 0 ? 0 : 1 | (variant & 6) | 8 | variant << 8 | (5 - variant) << 12;
    key.lightKinds = variant * 0x1B7;
    for (uint32_t s = 0; s < 4; ++s) {
      // Same bit layout as the real key. Variant 1, stage 0 gives set 1, mode 1, count 1,
      // projected, two components: 0x2911.
      key.texStage[s] = ((s + variant) & 3) | ((s * 2 + variant) % 5) << 4 | ((variant + s) % 4) << 8 |
                        ((s + variant) & 1) << 11 | (1 + (s + variant) % 4) << 12;
    }
    const uint16_t mask = variant & 1 ? 0x1E3D : 0x0019;
    vertex("fixed function " + std::to_string(variant),
           GenerateFixedFunctionVertexShader(mask, false, 0, key));
    // Variants 0 and 1 suffice to run the pretransformed path once with each of the two masks.
    if (variant < 2) {
      vertex("pretransformed " + std::to_string(variant), GenerateFixedFunctionVertexShader(mask, true, 0, key));
    }
  }

  // Pixel keys: texture stages over the operations, and combiner programs.
  for (uint32_t op = 1; op <= 25; op += 3) {
    PixelShaderKey key{};
    for (uint32_t s = 0; s < 4; ++s) {
      key.stages[s] = {op + (s & 1), (s + op) % 6, 2 | (s & 1) << 4, 0, op, s % 6, 1, 0, 1};
      key.stageInfo[s] = {uint8_t(1 + (s + op) % 3), uint8_t(s & 1), 0, uint8_t(op & 8)};
    }
    key.alphaTest = op & 1;
    key.projectedMask = op & 0xF;
    // Holds for 16, 19, 22 and 25. Those texts are added once only, since the helper must not
    // finish them a second time.
    key.screenSpacePass = op > 13;
    pixel("texture stages " + std::to_string(op), GeneratePixelShader(key), key.screenSpacePass);
  }
  return shaders;
}

}  // namespace gpu
