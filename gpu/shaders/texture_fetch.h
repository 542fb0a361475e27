#pragma once
// Fetch expressions of the texture-address operations. Each adapts to the
// kind of texture bound to the stage and routes 2D fetches through the
// sharpening or spreading filters of the pixel-shader prelude.
#include <cstdint>
#include <string>

namespace gpu {

struct TextureStageInfo;

// A whole statement declaring t<stage> from a depth comparison.
std::string EmitShadowFetch(const TextureStageInfo& info, uint32_t stage,
                            const std::string& coordinates, const std::string& depth);
// Fetches at a two- or three-component coordinate expression.
std::string EmitFetchUv(const TextureStageInfo& info, uint32_t stage, const std::string& uv);
std::string EmitFetchUvw(const TextureStageInfo& info, uint32_t stage, const std::string& uvw);
// The filtered fetch of a 2D texture at an adjusted coordinate.
std::string EmitFilteredTap(const TextureStageInfo& info, uint32_t stage, const std::string& uv);
// The plain sampler fetch, or the FetchExpression hook's replacement.
std::string EmitSample(const TextureStageInfo& info, uint32_t stage, const std::string& coordinate);

}  // namespace gpu
