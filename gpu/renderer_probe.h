#pragma once
// The default renderer for a fresh settings.toml.
#include <cstdint>

namespace gpu {

// 1 (Direct3D 12) when the high-performance adapter is a hardware one that
// can make a Direct3D 12 device of feature level 11_0, else 0 (Direct3D 11).
uint32_t ProbeDefaultRenderer();

}  // namespace gpu
