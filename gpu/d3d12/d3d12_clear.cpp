// Clears of the guest's colour and depth-stencil surfaces: whole channels
// through the clear calls, a subset of the colour channels through a small
// pass drawn once per rectangle with a write mask.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "host/log.h"

namespace gpu {

namespace {

// Fills colour, depth and stencil areas of guest surfaces on the command list. Clear splits the
// flags into colour and depth parts, finds a target for each and turns the guest rectangles into
// areas in that target's own pixels. Depth and full-colour clears go straight to the D3D12 clear
// calls. A partial colour mask goes to MaskedClear, which draws with this shader under a scissor
// and relies on Clear for the render target state and a non-empty area list.
const char* const ClearHlsl =
    "\n"
    "cbuffer B : register(b1) { float4 colour; };\n"
    "float4 vs(uint id : SV_VertexID) : SV_Position {\n"
    "    float2 t = float2((id << 1) & 2, id & 2);\n"
    "    return float4(t * float2(2, -2) + float2(-1, 1), 0, 1);\n"
    "}\n"
    "float4 psmain() : SV_Target { return colour; }\n";

}  // namespace

void D3D12Backend::Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color,
                         float z, uint32_t stencil) {
  if (!initialised_) return;
  ScopedPerfTimer timer(&Perf().clear, PerfEnabled());
  // The loop below reads rects up to this count, so it is bounded first. A result of zero falls
  // back to the viewport, as a null rects does.
  if (rects) count = BoundGuestRectCount(count, RectUse::Clear);
  TrackXessScene(state, flags ? flags : 2);
  if (capture_.file) {
    DumpBoundTargets(state.target.header, state.target.data);
    std::fprintf(capture_.file, "%04u clear rt %08X ds %08X flags %X color %08X z %.3f\n", capture_.events++,
                 state.target.data, state.depthSurface.data, flags, color, z);
  }
  // Bits 4 to 7 select the colour channels: flags 0xF0 give mask 0xF and a plain clear, 0x70 give
  // 7 and the masked pass.
  const uint32_t mask = (flags >> 4) & 0xF;
  const uint32_t depthFlags = flags & (ClearDepth | ClearStencil);
  TargetRecord* colour = mask ? EnsureTarget(state.target, false) : nullptr;
  TargetRecord* depth = depthFlags ? EnsureTarget(state.depthSurface, true) : nullptr;
  // Areas are worked out afresh for each target, since the scaling depends on the target.
  for (TargetRecord* target : {colour, depth}) {
    if (!target) continue;
    std::vector<D3D12_RECT> areas;
    if (!rects || count == 0) {
      // No rectangles: the viewport; one never set clears the whole surface.
      const DrawState::Viewport& v = state.viewport;
      const auto r = v.width && v.height
                         ? ScaleClearRect(*target, int32_t(v.x), int32_t(v.y), int32_t(v.x + v.width),
                                          int32_t(v.y + v.height))
                         : ScaleClearRect(*target, 0, 0, int32_t(target->width), int32_t(target->height));
      areas.push_back({r[0], r[1], r[2], r[3]});
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        const auto r = ScaleClearRect(*target, rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2);
        areas.push_back({r[0], r[1], r[2], r[3]});
      }
    }
    // Empty or inverted areas are dropped here. If none remain the target must be skipped, because
    // D3D12 takes a count of zero as the whole view.
    areas.erase(std::remove_if(areas.begin(), areas.end(),
                               [](const D3D12_RECT& r) { return r.right <= r.left || r.bottom <= r.top; }),
                areas.end());
    target->drawnSinceReadBack = 1;
    if (areas.empty()) continue;
    const UINT areaCount = UINT(areas.size());
    if (target == depth) {
      Transition(target->resource.Get(), target->state, D3D12_RESOURCE_STATE_DEPTH_WRITE);
      // Depth is kept reversed: the game's z is 1 - z here.
      const float value = z > 1.0f ? 0.0f : 1.0f - std::max(z, 0.0f);
      list_->ClearDepthStencilView(DepthStencilView(target->viewIndex), D3D12_CLEAR_FLAGS(depthFlags), value,
                                   UINT8(stencil & 0xFF), areaCount, areas.data());
      continue;
    }
    // Changed guest pixels go up before the clear; uploaded later they would overwrite it, and a
    // partial clear must keep what lies outside it.
    if (TextureChanged(*target)) UploadCpuPixels(*target, state.target);
    Transition(target->resource.Get(), target->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    const Float4 c = ColorToFloat4(color);
    float rgba[4] = {c[0], c[1], c[2], c[3]};
    // The target holds colours divided by its scale, so with a scale of 2 a red of 1.0 is written
    // as 0.5. Alpha is not scaled.
    if (target->colourScale != 1.0f && target->colourScale > 0)
      for (int i = 0; i < 3; ++i) rgba[i] /= target->colourScale;
    if (mask == 0xF) {
      list_->ClearRenderTargetView(RenderTargetView(target->viewIndex), rgba, areaCount, areas.data());
    } else {
      MaskedClear(*target, mask, rgba, areas);
    }
  }
}

void D3D12Backend::MaskedClear(TargetRecord& target, uint32_t mask, const float colour[4],
                               const std::vector<D3D12_RECT>& areas) {
  PassDescription pass;
  pass.text = ClearHlsl;
  pass.colourFormat = int32_t(target.format);
  pass.writeMask = uint8_t(mask);
  ID3D12PipelineState* pipeline = MakePassPipeline(pass);
  if (!pipeline) {
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 4) Log(LogVerbose, "d3d12: channel clear pipeline failed, mask %X", mask);
    return;
  }
  const PassTables tables = TakePassTables(0);  // the clear reads no view
  UploadAllocation constants;
  // D3D12 wants constant buffers aligned to 256 bytes, though only the 16 bytes of the colour are
  // filled.
  AllocUpload(constants, 256, 256);
  if (!constants.cpu) return;
  std::memcpy(constants.cpu, colour, 16);
  // Output state changes only once the pipeline and constants exist, so an early return leaves the
  // bindings alone.
  SetOutput(&target, nullptr);
  boundColour_ = boundDepth_ = nullptr;
  for (const D3D12_RECT& area : areas) {
    // Vertex ids 0, 1 and 2 land at (-1, 1), (3, 1) and (-1, -3), a triangle over the whole
    // viewport, so the scissor alone confines the draw to the area.
    list_->RSSetScissorRects(1, &area);
    DrawPass(pipeline, constants.gpu, tables);
  }
  // Later draws would otherwise stay clipped to the last area.
  list_->RSSetScissorRects(1, &output_.scissor);
}

}  // namespace gpu
