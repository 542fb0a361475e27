// Every image operation of the output side that is not a guest draw: one
// full-screen triangle from HLSL text, the upscale targets, and the final
// image of a frame (XeSS's output composed with what was drawn over the
// scene, FSR 1's two passes, or a plain scale) in the output rectangle.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "blit_hlsl.h"
#include "fsr1_hlsl.h"
#include "gpu/d3d12/fsr1.h"
#include "gpu/graphics_settings.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "xess_hlsl.h"

namespace gpu {

namespace {

// The blend "factor" of a pass that blends by its source alpha instead.
constexpr float AlphaBlend = -2.0f;

// The variable is read once, on the first call, so later changes to the environment have no
// effect. An unset variable or text that is not a number gives 0.
int XessRawView() {
  static const int view = [] {
    const char* value = std::getenv("XBE_XESS_RAW");
    return value ? std::atoi(value) : 0;
  }();
  return view;
}

}  // namespace

// Makes a new texture on every call; the callers decide whether the old one still fits. They must
// first hand an old texture that may be in use to the slot's deferred list, because the reference
// here is dropped. On failure the resource is null and the result false.
bool D3D12Backend::EnsureOutputTexture(OutputTexture& texture, uint32_t width, uint32_t height, uint32_t format,
                                       uint32_t viewSlot, bool renderTarget, const float* clear) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT(format);
  desc.SampleDesc.Count = 1;
  D3D12_CLEAR_VALUE value = {};
  value.Format = DXGI_FORMAT(format);
  if (clear) std::memcpy(value.Color, clear, sizeof value.Color);
  // The starting state follows the use: render target first, then unordered access when the slot
  // is the Unordered marker, and otherwise a copy destination.
  uint32_t state = D3D12_RESOURCE_STATE_COPY_DEST;
  if (renderTarget) {
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    state = D3D12_RESOURCE_STATE_RENDER_TARGET;
  } else if (viewSlot == rtv::Unordered) {
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  }
  texture.resource.Reset();
  // Direct3D 12 accepts an optimised clear value only for render targets and depth buffers, so
  // other textures pass null.
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATES(state),
                                              renderTarget ? &value : nullptr, IID_PPV_ARGS(&texture.resource)))) {
    texture.resource.Reset();
    return false;
  }
  texture.state = state;
  // The markers None and Unordered are the two highest values, so this test keeps them from being
  // used as heap slots. The clear is recorded on the current list and therefore runs before draws
  // recorded later.
  if (renderTarget && viewSlot < rtv::Unordered) {
    device_->CreateRenderTargetView(texture.resource.Get(), nullptr, RenderTargetView(viewSlot));
    if (clear) list_->ClearRenderTargetView(RenderTargetView(viewSlot), clear, 0, nullptr);
  }
  return true;
}

// Shorthand for the passes that take exactly eight floats.
bool D3D12Backend::FullscreenPass(const char* text, const char* entry, int32_t outputFormat,
                                  D3D12_CPU_DESCRIPTOR_HANDLE targetView, uint32_t width, uint32_t height,
                                  ID3D12Resource* const textures[3], const int32_t viewFormats[3],
                                  const float constants[8], float blendFactor) {
  return FullscreenPass(text, entry, outputFormat, targetView, width, height, textures, viewFormats, constants, 8,
                        blendFactor);
}

// Covers the whole target: the viewport and scissor both start at 0, 0 and span the given size.
bool D3D12Backend::FullscreenPass(const char* text, const char* entry, int32_t outputFormat,
                                  D3D12_CPU_DESCRIPTOR_HANDLE targetView, uint32_t width, uint32_t height,
                                  ID3D12Resource* const textures[3], const int32_t viewFormats[3],
                                  const float* constants, uint32_t floatCount, float blendFactor) {
  const D3D12_VIEWPORT viewport = {0, 0, float(width), float(height), 0, 1};
  const D3D12_RECT scissor = {0, 0, LONG(width), LONG(height)};
  return DrawFullscreen(text, entry, outputFormat, targetView, viewport, scissor, textures, viewFormats, constants,
                        floatCount, blendFactor);
}

// The blend factor also chooses the mode. 0.25 mixes a quarter of the new picture with three
// quarters of the old, -2 blends by source alpha, and -1 replaces the target. The method makes no
// transitions, so the caller must already have the textures readable and the target in the render
// target state. False means that no draw was recorded.
bool D3D12Backend::DrawFullscreen(const char* text, const char* entry, int32_t outputFormat,
                                  D3D12_CPU_DESCRIPTOR_HANDLE targetView, const D3D12_VIEWPORT& viewport,
                                  const D3D12_RECT& scissor, ID3D12Resource* const textures[3],
                                  const int32_t viewFormats[3], const float* constants, uint32_t floatCount,
                                  float blendFactor) {
  PassDescription pass;
  pass.text = text;
  pass.entry = entry;
  pass.colourFormat = outputFormat;
  pass.blend = blendFactor >= 0                ? PassBlend::Factor
               : blendFactor == AlphaBlend     ? PassBlend::SourceAlpha
                                               : PassBlend::None;
  // The first use of a pass compiles it here; later uses find it in the cache, and so does a pass
  // that failed, which stays null.
  ID3D12PipelineState* pipeline = MakePassPipeline(pass);
  if (!pipeline) return false;

  const PassTables tables = TakePassTables(4);
  for (uint32_t i = 0; i < 4; ++i) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
    // A null texture still needs a format and a dimension for its view to be valid, and reads from
    // it return zero. The fourth slot has no texture in any pass.
    view.Format = DXGI_FORMAT(i < 3 && textures[i] ? viewFormats[i] : int32_t(DXGI_FORMAT_B8G8R8A8_UNORM));
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D.MipLevels = 1;
    device_->CreateShaderResourceView(i < 3 ? textures[i] : nullptr, &view, ViewHandle(tables.views + i));
  }
  UploadAllocation upload;
  AllocUpload(upload, 256, 256);
  if (!upload.cpu) return false;
  // Constant buffers are sized in steps of 256 bytes, which holds 64 floats. Eight floats fill the
  // first 32 bytes, the rest reads as zero, and anything past 64 floats is cut off.
  std::memset(upload.cpu, 0, 256);
  std::memcpy(upload.cpu, constants, std::min(floatCount, 64u) * 4);

  list_->OMSetRenderTargets(1, &targetView, FALSE, nullptr);
  list_->RSSetViewports(1, &viewport);
  list_->RSSetScissorRects(1, &scissor);
  if (pass.blend == PassBlend::Factor) {
    const float factor[4] = {blendFactor, blendFactor, blendFactor, blendFactor};
    list_->OMSetBlendFactor(factor);
  }
  // The view was bound directly above, so the remembered output of an earlier clear or copy no
  // longer holds.
  output_ = OutputBinding();
  DrawPass(pipeline, upload.gpu, tables);
  // The pass target is still bound on the list. With no guest target recorded, the next guest draw
  // binds its own again.
  SetBoundTargets(nullptr, nullptr);
  return true;
}

// Keeps a pair of targets at the output size: A takes the first FSR 1 pass, and B the finished
// picture of either upscaler.
bool D3D12Backend::EnsureUpscaleTarget(uint32_t width, uint32_t height) {
  // Only B is tested, because A is made before it and a failure of either clears B.
  if (out_.upscaleB.resource && out_.upscaleWidth == width && out_.upscaleHeight == height) return true;
  const float zero[4] = {0, 0, 0, 0};
  for (auto [texture, slot] : {std::pair{&out_.upscaleA, rtv::UpscaleA}, std::pair{&out_.upscaleB, rtv::UpscaleB}}) {
    if (texture->resource) Slot().deferred.push_back(texture->resource);
    if (!EnsureOutputTexture(*texture, width, height, DXGI_FORMAT_B8G8R8A8_UNORM, slot, true, zero)) {
      out_.upscaleB.resource.Reset();
      return false;
    }
  }
  out_.upscaleWidth = width;
  out_.upscaleHeight = height;
  return true;
}

// The uv rectangle is given as left, top, right and bottom. The target must already be in the
// render target state and the source readable by pixel shaders, as no transition is made here.
void D3D12Backend::ComposeBlit(ID3D12Resource* source, uint32_t format, D3D12_CPU_DESCRIPTOR_HANDLE target,
                               const D3D12_VIEWPORT& viewport, const D3D12_RECT& scissor, const float uv[4],
                               const BlitOptions& options) {
  // The blit text of the Vulkan renderer: the uv origin and extent, then
  // (gamma table, keep alpha, taps, colour scale).
  ID3D12Resource* table = options.useLut ? LutTexture() : nullptr;
  // The shader gets an origin and an extent instead of two corners: 0.25, 0, 0.75, 1 becomes 0.25,
  // 0, 0.5, 1. The gamma flag follows the table itself, so without a table the lookup is off even
  // if the options ask for it.
  const float constants[8] = {uv[0], uv[1], uv[2] - uv[0], uv[3] - uv[1], table ? 1.0f : 0.0f,
                              float(options.keepAlpha), float(options.taps), options.colourScale};
  ID3D12Resource* const textures[3] = {source, table, nullptr};
  const int32_t formats[3] = {int32_t(format), DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
  DrawFullscreen(kBlitHlsl, "psmain", int32_t(options.targetFormat), target, viewport, scissor, textures, formats,
                 constants, 8, options.blend ? AlphaBlend : -1.0f);
}

void D3D12Backend::UpscalerPassFailed(const char* name) {
  // Target B holds no picture of this frame: the plain scale shows it.
  static std::atomic<uint32_t> failures{0};
  // The count is shared by both upscalers. Only the first four failures are logged, so a pass that
  // fails on every frame does not flood the log.
  const uint32_t count = failures.fetch_add(1) + 1;
  if (count <= 4) Log(LogError, "d3d12: the %s pass did not draw; the frame is scaled plainly (%u so far)", name, count);
}

// Tries XeSS, then FSR 1, then the plain scale. The upscalers draw into target B, and one final
// blit brings either B or the front target to the output view. The path stays 0 until an upscaler
// has really drawn, which is what lets a failure fall through to the next choice.
void D3D12Backend::UpscaleAndCompose(TargetRecord* front, D3D12_CPU_DESCRIPTOR_HANDLE outputView) {
  out_.lastPath = 0;
  if (!front) return;
  const d3d12::OutputRect r = d3d12::ComputeOutputRect(windowWidth_, windowHeight_, IsWidescreen());
  const D3D12_VIEWPORT viewport = {r.x, r.y, r.w, r.h, 0, 1};
  const D3D12_RECT scissor = {0, 0, LONG(windowWidth_), LONG(windowHeight_)};
  const D3D12_CPU_DESCRIPTOR_HANDLE viewB = RenderTargetView(rtv::UpscaleB);
  ID3D12Resource* source = front->resource.Get();
  uint32_t format = front->format;

  if (XessActive()) {
    // The check comes before the lookup, so the entry is judged in the state the check leaves it
    // in.
    XessPresentCheck(front->dataAddress);
    auto found = xess_.frames.find(front->dataAddress);
    // An output made for another rectangle, as after a window resize, is not stretched; the frame
    // goes on to FSR 1 or the plain scale.
    if (found != xess_.frames.end() && found->second.valid && xess_.outputWidth == r.width &&
        xess_.outputHeight == r.height && EnsureUpscaleTarget(r.width, r.height)) {
      XessFrame& entry = found->second;
      const uint32_t all = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
      // The combined state lets pixel shaders and the other shader stages read these textures.
      Transition(entry.output.resource.Get(), entry.output.state, all);
      Transition(entry.colour.resource.Get(), entry.colour.state, all);
      Transition(front->resource.Get(), front->state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      Transition(out_.upscaleB.resource.Get(), out_.upscaleB.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
      // In slot order: what XeSS produced, the front target as the game finished it, and the
      // colour XeSS was given. The formats below must keep the same order.
      ID3D12Resource* const textures[3] = {entry.output.resource.Get(), source, entry.colour.resource.Get()};
      const int32_t formats[3] = {DXGI_FORMAT_R16G16B16A16_FLOAT, int32_t(front->format),
                                  DXGI_FORMAT_R16G16B16A16_FLOAT};
      const float constants[8] = {float(front->hostWidth), float(front->hostHeight), float(r.width), float(r.height),
                                  float(XessRawView()), 0, 0, 0};
      if (FullscreenPass(kXessHlsl, "compose", DXGI_FORMAT_B8G8R8A8_UNORM, viewB, r.width, r.height, textures,
                         formats, constants, 8, -1.0f))
        out_.lastPath = 2;
      else
        UpscalerPassFailed("XeSS compose");
    }
  }
  // Also reached when the XeSS pass has failed.
  if (out_.lastPath == 0) {
    // Needed whether or not FSR 1 runs, since the final blit samples the front target directly on
    // the plain path.
    Transition(front->resource.Get(), front->state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    if (d3d12::UseFsr(UpscalerMode, r.width, r.height, front->hostHeight) && EnsureUpscaleTarget(r.width, r.height)) {
      const d3d12::FsrConstants c = d3d12::MakeFsrConstants(front->hostWidth, front->hostHeight, r.width, r.height);
      const float constants[8] = {c.p0[0], c.p0[1], c.p0[2], c.p0[3], c.p1[0], c.p1[1], c.p1[2], c.p1[3]};
      Transition(out_.upscaleA.resource.Get(), out_.upscaleA.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
      ID3D12Resource* const first[3] = {source, nullptr, nullptr};
      const int32_t formats[3] = {int32_t(front->format), DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
      // The first pass scales the front target to the output size in A. The second reads A and
      // writes B at the same size, with the same eight constants.
      const bool easu = FullscreenPass(kFsr1Hlsl, "easu", DXGI_FORMAT_B8G8R8A8_UNORM, RenderTargetView(rtv::UpscaleA),
                                       r.width, r.height, first, formats, constants, 8, -1.0f);
      // A has just been written and is sampled next, so it must change state between the two
      // passes.
      Transition(out_.upscaleA.resource.Get(), out_.upscaleA.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      Transition(out_.upscaleB.resource.Get(), out_.upscaleB.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
      ID3D12Resource* const second[3] = {out_.upscaleA.resource.Get(), nullptr, nullptr};
      const int32_t plain[3] = {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
      // The second pass is skipped when the first did not draw, as A then holds nothing of this
      // frame. Either failure is reported once, under one name.
      if (easu && FullscreenPass(kFsr1Hlsl, "rcas", DXGI_FORMAT_B8G8R8A8_UNORM, viewB, r.width, r.height, second,
                                 plain, constants, 8, -1.0f))
        out_.lastPath = 1;
      else
        UpscalerPassFailed("FSR 1");
    }
  }
  if (out_.lastPath != 0) {
    // The request stays pending through plainly scaled frames and is used up by the first frame an
    // upscaler has drawn.
    if (out_.dumpUpscaler) {
      out_.dumpUpscaler = false;
      DumpOutputTexture(out_.upscaleB, out_.lastPath == 2 ? "xess_out" : "fsr_out", r.width, r.height);
    }
    // From here the blit reads B, so the source and its format have to change together.
    Transition(out_.upscaleB.resource.Get(), out_.upscaleB.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    source = out_.upscaleB.resource.Get();
    format = DXGI_FORMAT_B8G8R8A8_UNORM;
  }
  BlitOptions options;
  // Gamma is applied only in this last blit, so both upscalers work on the picture before the
  // ramp. An identity table would change nothing and is skipped.
  options.useLut = !out_.lutIdentity;
  const float whole[4] = {0, 0, 1, 1};
  ComposeBlit(source, format, outputView, viewport, scissor, whole, options);
}

}  // namespace gpu
