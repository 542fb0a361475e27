#pragma once
// Texture-address operations of an NV2A pixel-shader program: how each of the
// four units produces its texel t0..t3, from plain projected fetches to
// bump-mapped, dependent and dot-product fetches.
#include <cstdint>
#include <string>

namespace gpu {

struct PixelShaderKey;
struct TextureStageInfo;

// The statements of one stage's mode; declares t<stage> exactly once.
std::string EmitTextureAddressOps(const PixelShaderKey& key, uint32_t stage);
// Declares dp<row> (or dp<row>n when coordinateStage differs from row), the
// dot of a coordinate set with the mapped texel of the source stage.
std::string EmitDotProductRow(uint32_t row, uint32_t coordinateStage, uint32_t mapping,
                              uint32_t source);
// The coordinate actually sampled: texels of linear textures normalised, the
// texture offset added, render targets shifted along the derivatives.
std::string EmitTexCoordAdjust(const TextureStageInfo& info, uint32_t stage,
                               const std::string& coordinate);

}  // namespace gpu
