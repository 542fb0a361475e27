#pragma once
// The host-side shader objects the game's Direct3D calls make, by handle.
// All under gpu::D3DMutex; every map holds shared references, so a deleted
// shader lives on while a draw state or a recorded batch still uses it.
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "gpu/shader_objects.h"

namespace gpu {

extern std::unordered_map<uint32_t, std::shared_ptr<VertexShader>> VertexShaders;
extern std::unordered_map<uint32_t, std::shared_ptr<PixelShader>> PixelShaders;
// Pixel shaders the game made without the override, by its own handle.
extern std::unordered_map<uint32_t, std::shared_ptr<PixelShader>> GuestPixelShaders;
// Set from the shader constant mode: c[58] and c[59] belong to the game.
extern uint8_t NoReservedConstants;

// c[58] and c[59] from the current viewport unless the game keeps them, and
// the device block's viewport copy.
void PublishViewport();

}  // namespace gpu
