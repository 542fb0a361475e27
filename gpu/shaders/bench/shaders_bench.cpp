// Speed of the shader generators and of Hash64. Each line is
// "name: value unit"; every measurement is printed beside a reference taken in
// the same run (memcpy of the same bytes for the hash, hashing the generated
// text, as a shader-cache lookup does, for the generators).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/bench_timing.h"
#include "gpu/hash64.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/fixed_function_vs.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/point_sprite_gs.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/shaders/vertex_program.h"

namespace {

// Storing each result in a volatile keeps the optimizer from removing the measured work.
volatile uint64_t g_sink;

using bench::Time;

// The size must be above zero, because the copy measurement reads back the byte at size / 2.
void HashThroughput(size_t size) {
  std::vector<uint8_t> source(size), target(size);
  for (size_t i = 0; i < size; ++i) source[i] = uint8_t(i * 131 + 7);
  const double hash = Time([&] { g_sink = gpu::Hash64(source.data(), size, gpu::HashSeed); });
  const double copy = Time([&] {
    std::memcpy(target.data(), source.data(), size);
    g_sink = target[size / 2];
  });
  // Dividing by the time assumes seconds: 344 bytes in 100 ns would print as 3.44 GB/s.
  const double gb = double(size) / 1e9;
  std::printf("hash64_%zu_bytes: %.2f GB/s\n", size, gb / hash);
  std::printf("memcpy_%zu_bytes: %.2f GB/s\n", size, gb / copy);
}

// A program of the usual shape: position, lighting-like arithmetic, outputs.
std::vector<uint32_t> TypicalProgram() {
  std::vector<uint32_t> words;
  auto add = [&](uint32_t w1, uint32_t w2, uint32_t w3) {
    words.insert(words.end(), {0u, w1, w2, w3});
  };
  // The mask 8 >> k runs 8, 4, 2, 1, so each instruction writes one component of the position.
  for (uint32_t k = 0; k < 4; ++k) {  // DP4 oPos.k = v0 . c[4 + k]
    add(7u << 21 | (4 + k) << 13 | 0x1B, 2u << 26 | 0x1Bu << 17 | 3u << 11 | 0x1Bu << 2,
        3u << 28 | (8u >> k) << 24 | 12u << 20);
  }
  // Sixteen rounds pass twice over R0 to R7, so the second pass depends on results of the first.
  // The output index runs from 3 to 12, then from 3 to 8 again.
  for (uint32_t n = 0; n < 16; ++n) {  // MAD R(n%8) = R(n%8) * c[n] + v3, with an RSQ
    add(4u << 25 | 4u << 21 | (20 + n) << 13 | 3u << 9 | 0x1B,
        (n % 8) << 28 | 1u << 26 | 0x1Bu << 17 | 3u << 11 | 0x1Bu << 2,
        2u << 28 | 15u << 24 | (n % 8) << 20 | 8u << 16 | 15u << 12 | 1u << 11 | (3 + n % 10) << 3);
  }
  add(2u << 21 | 58u << 13 | 0x1B, 12u << 28 | 1u << 26 | 0x1Bu << 17 | 3u << 11,
      14u << 24 | 12u << 20);
  // This last instruction alone sets bit 0 of its fourth word, the end mark of an NV2A vertex
  // program.
  add(4u << 21 | 59u << 13 | 0x1B, 12u << 28 | 1u << 26 | 0x1Bu << 17 | 12u << 13 | 1u << 11 | 0x1Bu << 2,
      3u << 28 | 14u << 24 | 12u << 20 | 1);
  return words;
}

void Generation(const char* name, const std::function<std::string()>& generate) {
  // This untimed run supplies the text for the hash reference, so generation is not counted in
  // that figure.
  std::string text = generate();
  const double seconds = Time([&] { g_sink = generate().size(); });
  const double reference = Time([&] { g_sink = gpu::Hash64(text.data(), text.size(), gpu::HashSeed); });
  std::printf("generate_%s: %.2f us/key\n", name, seconds * 1e6);
  std::printf("hash_text_%s: %.2f us/key\n", name, reference * 1e6);
}

}  // namespace

int main() {
  // 344 bytes is the size of a PixelShaderKey; the larger sizes show the rate on bulk data.
  HashThroughput(344);
  HashThroughput(64 * 1024);
  HashThroughput(4 * 1024 * 1024);

  const std::vector<uint32_t> program = TypicalProgram();
  // Register mask 0x0009 has bits 0 and 3 set, matching the v0 and v3 that the program reads. The
  // clip rewrite is part of the timed work here and in the fixed-function cases.
  Generation("vertex_program", [&] {
    return gpu::ApplyReversedClip(gpu::TranslateVertexProgram(program, 0x0009, 0));
  });

  gpu::FixedFunctionKey lit{};
  lit.lighting = 0xB | 1u << 8;
  lit.lightKinds = 3u | 1u << 2 | 2u << 4;
  lit.texStage[0] = 2u << 8 | 2u << 12;
  lit.texStage[1] = 1 | 3u << 4 | 3u << 8 | 1u << 11 | 3u << 12;
  Generation("fixed_function_lit", [&] {
    return gpu::ApplyReversedClip(gpu::GenerateFixedFunctionVertexShader(0x061D, false, 0, lit));
  });
  gpu::FixedFunctionKey pre{};
  Generation("fixed_function_pretransformed", [&] {
    return gpu::ApplyReversedClip(gpu::GenerateFixedFunctionVertexShader(0x0219, true, 0, pre));
  });

  gpu::PixelShaderKey stages{};
  // The key is filled by hand in the field order of Stage: operation, arguments 1, 2 and 0, the
  // same for alpha, then the result. Stages 2 and 3 stay zero.
  stages.stages[0] = {4, 2, 0, 0, 4, 2, 0, 0, 1};
  stages.stages[1] = {13, 2, 1, 0, 18, 2, 1, 0, 1};
  stages.stageInfo[0] = {1, 0, 0, 0};
  stages.stageInfo[1] = {1, 0, 0, 8};
  stages.alphaTest = 1;
  Generation("pixel_fixed_function", [&] { return gpu::GeneratePixelShader(stages); });

  gpu::PixelShaderKey combiners{};
  combiners.hasProgram = 1;
  // Five bits per stage: mode 1, then 17 twice, then 12 in stage 3, which has a cube bound.
  combiners.textureModes = 1 | 17u << 5 | 17u << 10 | 12u << 15;
  combiners.stageInfo[0] = {1, 0, 0, 0};
  combiners.stageInfo[3] = {3, 0, 0, 0};
  combiners.dotMapping = 0x111;
  combiners.combinerCount = 4;
  for (int s = 0; s < 4; ++s) {
    combiners.rgbInputs[s] = 0x08091415;
    // Bit 13 makes the first product a dot product; 0xC4D sends the sum to r0, that product to v0
    // and the second one to r1.
    combiners.rgbOutputs[s] = 1u << 13 | 0xC4D;
    combiners.alphaInputs[s] = 0x18190C0D;
    combiners.alphaOutputs[s] = 0xC0;
  }
  // Nonzero final words make the generator emit the full final combiner instead of the default fog
  // blend.
  combiners.finalInputsABCD = 0x0F0E0C04;
  combiners.finalInputsEFG = 0x0C051C00;
  Generation("pixel_combiners", [&] { return gpu::GeneratePixelShader(combiners); });

  Generation("point_sprite", [] { return gpu::PointSpriteGeometryShader(); });
  return 0;
}
