#pragma once
// Stand-ins: the graphics side's settings variables that the title's settings
// keys write into. They belong to gpu/ and move there with the renderers; the
// names and defaults are the ones the renderers will read.
#include <cstdint>

namespace gpu {
extern bool AsyncShaders;       // compile shaders in the background
extern int32_t UpscalerMode;    // 0 off, 1 FSR 1, 2 XeSS
extern int32_t UpscalePreset;   // 0 Performance, 1 Balanced, 2 Quality, 3 Full Size
extern bool HdrEnabled;         // HDR10 output
extern int32_t HdrBrightness;   // brightness of the HDR output
}  // namespace gpu
