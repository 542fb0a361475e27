#pragma once
// The fixed full-screen passes: their HLSL texts and the SPIR-V compiled from
// them when the program was built.
#include <cstddef>
#include <cstdint>

namespace gpu::vulkan {

extern const char* const BlitPassHlsl;
extern const char* const HdrOutputPassHlsl;
extern const char* const DepthCopyPassHlsl;
extern const char* const ClearPassHlsl;

struct Spirv {
  const uint32_t* code = nullptr;
  size_t bytes = 0;
};
// The SPIR-V of one entry of a pass text; empty for an unknown pass or entry.
Spirv PassSpirv(const char* hlsl, const char* entry);

}  // namespace gpu::vulkan
