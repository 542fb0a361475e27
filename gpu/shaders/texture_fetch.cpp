/*
 * Builds HLSL fetch text according to the kind of texture bound. Kind 1 gets its coordinate
 * adjusted and goes through a filter tap, kind 2 is sampled directly, kind 3 passes through the
 * shader hook, and other kinds read as opaque black. EmitShadowFetch ignores the kind and always
 * adjusts its coordinate.
 */
#include "gpu/shaders/texture_fetch.h"

#include "gpu/shader_keys.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/shaders/texture_address.h"

namespace gpu {

std::string EmitShadowFetch(const TextureStageInfo& info, uint32_t stage,
                            const std::string& coordinates, const std::string& depth) {
  // The coordinates argument must be a plain variable name, because .xy and .w are attached
  // straight to it.
  const std::string uv = EmitTexCoordAdjust(
      info, stage, FormatString("%s.xy / %s.w", coordinates.c_str(), coordinates.c_str()));
  const std::string call =
      FormatString("shadow(tex%u, smp%u, ", stage, stage) + uv +
      FormatString(", %s, %d, i.pos.xy, texsize[%u].xy)", depth.c_str(), info.depthClass, stage);
  return FormatString("float4 t%u = ", stage) + call + ";\n";
}

std::string EmitFetchUv(const TextureStageInfo& info, uint32_t stage, const std::string& uv) {
  switch (info.kind) {
    case 1: return EmitFilteredTap(info, stage, EmitTexCoordAdjust(info, stage, uv));
    // A two-component coordinate is padded to three: z is 0 here and 1 for kind 3.
    case 2: return FormatString("tex%u.Sample(smp%u, float3(", stage, stage) + uv + ", 0))";
    case 3: return EmitSample(info, stage, "float3(" + uv + ", 1)");
    default: return "float4(0,0,0,1)";
  }
}

std::string EmitFetchUvw(const TextureStageInfo& info, uint32_t stage, const std::string& uvw) {
  switch (info.kind) {
    // Without the parentheses, .xy would bind only to the last term, as in tc1.xyz / tc1.w.
    case 1: return EmitFilteredTap(info, stage, EmitTexCoordAdjust(info, stage, "(" + uvw + ").xy"));
    case 2: return FormatString("tex%u.Sample(smp%u, ", stage, stage) + uvw + ")";
    case 3: return EmitSample(info, stage, uvw);
    default: return "float4(0,0,0,1)";
  }
}

std::string EmitFilteredTap(const TextureStageInfo& info, uint32_t stage, const std::string& uv) {
  if (!(info.flags & 4)) return FormatString("sharptap(tex%u, smp%u, ", stage, stage) + uv + ")";
  return FormatString("spreadtap(tex%u, smp%u, ", stage, stage) + uv +
         FormatString(", spread[%u], ", stage) + ActiveShaderHooks().SpreadScale(info) + ")";
}

std::string EmitSample(const TextureStageInfo& info, uint32_t stage, const std::string& coordinate) {
  std::string hooked = ActiveShaderHooks().FetchExpression(info, stage, coordinate);
  // An empty string from the hook means it declines, and the plain sample is used.
  if (!hooked.empty()) return hooked;
  return FormatString("tex%u.Sample(smp%u, ", stage, stage) + coordinate + ")";
}

}  // namespace gpu
