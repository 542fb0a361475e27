#pragma once
// The register-combiner chain of an NV2A pixel-shader program: up to eight
// general stages, then the final combiner.
#include <cstdint>
#include <string>

namespace gpu {

struct PixelShaderKey;

// Shared by the combiner functions while one pixel shader is generated.
struct CombinerContext {
  const PixelShaderKey* key = nullptr;
  uint32_t stage = 0;  // general stage 0-7, or 8 for the final combiner
  std::string inputE, inputF;
  bool clampSum = false, complementV1 = false, complementR0 = false;
  std::string text;  // stage text accumulated so far
};

// reg 0-15, channel 0 or 0x10, mapping 0x00-0xE0.
std::string EmitCombinerInput(const CombinerContext& ctx, uint32_t reg, uint32_t channel,
                              uint32_t mapping, bool alpha);
// Appends the portion's declarations to ctx.text and returns its register writes.
std::string EmitCombinerStage(CombinerContext& ctx, uint32_t inputs, uint32_t outputs, bool alpha);
// mapping: bits 15-17 of the output word times 8.
std::string EmitCombinerOutputMapping(const std::string& expression, uint32_t mapping);
// The whole combiner text of a program: r0/r1, the stages, the final combiner.
std::string EmitCombiners(const PixelShaderKey& key);

}  // namespace gpu
