#pragma once
// The graphics settings that the title's settings keys and options pages
// write and the renderers read at their next use (plain stores: a frame late
// is fine).
#include <cstdint>

namespace gpu {
extern bool AsyncShaders;       // compile shaders in the background
extern int32_t UpscalerMode;    // 0 off, 1 FSR 1, 2 XeSS
extern int32_t UpscalePreset;   // 0 Performance, 1 Balanced, 2 Quality, 3 Full Size
extern bool HdrEnabled;         // HDR10 output
extern int32_t HdrBrightness;   // brightness of the HDR output
}  // namespace gpu
