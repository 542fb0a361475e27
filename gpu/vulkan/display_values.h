#pragma once
// Process-wide display values the renderer reads and writes. They stand in
// here until the graphics front end provides the shared ones.
#include <atomic>
#include <cstdint>

namespace gpu::vulkan {

// The display's peak luminance in nits, from the display-HDR query.
extern std::atomic<float> DisplayPeakNits;
// Nonzero: replaces DisplayPeakNits in HDR output. Nothing sets it.
extern uint32_t PeakNitsOverride;
// Above 0 the output aspect, below 0 the window's, 0 the widescreen choice.
extern float AspectOverride;
// 0 HDR display the chain cannot serve, 1 SDR display, 2 HDR10 chain with
// HDR output off, 3 HDR10 output active.
extern std::atomic<uint32_t> HdrOutputState;

}  // namespace gpu::vulkan
