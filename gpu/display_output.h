#pragma once
// What the HDR-capable renderers ask of the system about the display that
// shows the game window.
#include <windows.h>
#include <dxgi1_6.h>

#include <cstdint>

namespace gpu {

// The DXGI output that shows `monitor`: true with its description (colour
// space, luminance range); false when no output of any adapter shows it.
bool FindDisplayOutput(IDXGIFactory1* factory, HMONITOR monitor, DXGI_OUTPUT_DESC1& description);

// The system's SDR white level for the monitor in nits; 200 when it cannot be read.
float SdrWhiteNits(HMONITOR monitor);

// The display configuration reports the level in thousandths of 80 nits.
inline float SdrWhiteFromLevel(uint32_t level) { return float(level) * 0.08f; }

}  // namespace gpu
