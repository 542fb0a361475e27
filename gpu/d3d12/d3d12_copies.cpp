// Rectangle copies between guest surfaces (a texture copy, a scaled blit, or
// in guest memory when the source holds nothing newer), the textured pass
// they and the read-backs draw with (several taps, a colour factor, the
// gamma lookup, blending), and the pixels the game's CPU wrote drawn over a
// target.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/copy_rects.h"
#include "gpu/cpu_pixels.h"
#include "gpu/host_limits.h"
#include "gpu/perf_stats.h"
#include "gpu/copy_rules.h"
#include "host/log.h"

namespace gpu {

namespace {

// The vertex shader builds one triangle from the vertex ids alone: ids 0, 1 and 2 give t of (0,0),
// (2,0) and (0,2), so the corners (-1,1), (3,1) and (-1,-3) cover the whole viewport without a
// vertex buffer. The pixel shader averages n by n samples spread over one output pixel; with n = 2
// they lie a quarter pixel either side of the centre. The colour factor comes before the gamma
// lookup and leaves alpha alone.
const char* const BlitHlsl =
    "\n"
    "cbuffer B : register(b1) { float4 uvrect; float4 opts; };\n"
    "Texture2D img : register(t0);\n"
    "Texture2D lut : register(t1);\n"
    "SamplerState ls : register(s0);\n"
    "SamplerState ps : register(s1);\n"
    "struct O { float4 p : SV_Position; float2 uv : TEXCOORD0; };\n"
    "O vs(uint id : SV_VertexID) {\n"
    "    O o;\n"
    "    float2 t = float2((id << 1) & 2, id & 2);\n"
    "    o.p = float4(t * float2(2, -2) + float2(-1, 1), 0, 1);\n"
    "    o.uv = uvrect.xy + t * uvrect.zw;\n"
    "    return o;\n"
    "}\n"
    "float4 psmain(O i) : SV_Target {\n"
    "    int n = max((int)opts.z, 1);\n"
    "    float2 px = fwidth(i.uv);\n"
    "    float4 c = float4(0, 0, 0, 0);\n"
    "    for (int y = 0; y < n; ++y)\n"
    "        for (int x = 0; x < n; ++x)\n"
    "            c += img.SampleLevel(ls, i.uv + px * ((float2(x, y) + 0.5) / n - 0.5), 0);\n"
    "    c /= n * n;\n"
    "    c.rgb *= opts.w;\n"
    "    if (opts.x > 0) {\n"
    "        c.r = lut.SampleLevel(ps, float2(c.r, 0.5), 0).r;\n"
    "        c.g = lut.SampleLevel(ps, float2(c.g, 0.5), 0).g;\n"
    "        c.b = lut.SampleLevel(ps, float2(c.b, 0.5), 0).b;\n"
    "    }\n"
    "    return float4(c.rgb, opts.y > 0 ? c.a : 1);\n"
    "}\n";

D3D12_SHADER_RESOURCE_VIEW_DESC PlainView(uint32_t format) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = DXGI_FORMAT(format);
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  // One mip level is enough, because the shader samples level 0 explicitly.
  view.Texture2D.MipLevels = 1;
  return view;
}

}  // namespace

// Makes a view the sole output of a pass, with viewport and scissor over its full size. Callers
// that draw into a part of it change output_ afterwards and apply it again.
void D3D12Backend::BindPassOutput(D3D12_CPU_DESCRIPTOR_HANDLE view, uint32_t width, uint32_t height) {
  output_ = OutputBinding();
  output_.hasColour = true;
  output_.colour = view;
  output_.viewport = {0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  output_.scissor = {0, 0, LONG(width), LONG(height)};
  // The pass replaces the game's targets on the command list, so what was remembered as bound no
  // longer holds.
  boundColour_ = boundDepth_ = nullptr;
  bound_ = BoundState();
  ApplyOutput();
}

// Returns the 256 by 1 gamma table, ready for a pixel shader to read. lutRamp_ keeps the ramp last
// taken in, so an unchanged ramp costs one comparison and no upload. Null means the texture could
// not be made; the next call tries again.
ID3D12Resource* D3D12Backend::LutTexture() {
  if (!lut_) {
    lut_ = CreateTexture(256, 1, 1, false, DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0, D3D12_RESOURCE_STATE_COPY_DEST);
    if (!lut_) return nullptr;
    lutState_ = D3D12_RESOURCE_STATE_COPY_DEST;
    std::memset(lutRamp_, 0, sizeof lutRamp_);
    lutRamp_[0] = 1;  // differs from any ramp: the first use uploads
  }
  if (std::memcmp(lutRamp_, ramp_, sizeof ramp_) != 0) {
    std::memcpy(lutRamp_, ramp_, sizeof ramp_);
    // A ramp never set (all zero) reads as the identity.
    const bool unset = std::all_of(ramp_, ramp_ + sizeof ramp_, [](uint8_t v) { return v == 0; });
    // Assumed true until an entry differs from its own index; a ramp that maps 10 to 12 in one
    // channel clears it.
    out_.lutIdentity = true;
    Transition(lut_.Get(), lutState_, D3D12_RESOURCE_STATE_COPY_DEST);
    UploadLevels(lut_.Get(), 1, [&](uint32_t, std::vector<uint8_t>& bytes, uint32_t& pitch) {
      bytes.resize(1024);
      for (uint32_t i = 0; i < 256; ++i) {
        // The ramp is three runs of 256 bytes: red, then green at 256, then blue at 512. The
        // texture wants blue first, so entry 5 fills bytes 20 to 23 with ramp_[517], ramp_[261],
        // ramp_[5] and 255.
        const uint8_t r = unset ? uint8_t(i) : ramp_[i], g = unset ? uint8_t(i) : ramp_[256 + i],
                      b = unset ? uint8_t(i) : ramp_[512 + i];
        bytes[4 * i + 0] = b;
        bytes[4 * i + 1] = g;
        bytes[4 * i + 2] = r;
        bytes[4 * i + 3] = 255;
        if (r != i || g != i || b != i) out_.lutIdentity = false;
      }
      // 256 texels of 4 bytes each.
      pitch = 1024;
      return true;
    });
  }
  Transition(lut_.Get(), lutState_, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  return lut_.Get();
}

// Draws image over the output bound at the time, so the caller binds the output and puts the image
// into the pixel shader state first. uvrect holds an origin and a size, not two corners. False
// means that nothing was drawn, which UploadCpuPixels relies on.
bool D3D12Backend::BlitWithLut(ID3D12Resource* image, uint32_t imageFormat, const float uvrect[4],
                               const BlitOptions& options) {
  PassDescription pass;
  pass.text = BlitHlsl;
  // A pipeline is tied to the format it writes and to its blending, so both go into the
  // description.
  pass.colourFormat = int32_t(options.targetFormat);
  pass.blend = options.blend ? PassBlend::Over : PassBlend::None;
  ID3D12PipelineState* pipeline = MakePassPipeline(pass);
  if (!pipeline) {
    static std::atomic<uint32_t> messages{0};
    if (messages.fetch_add(1) < 4)
      Log(LogError, "d3d12: no blit pipeline for format %u; the pass is skipped", options.targetFormat);
    return false;
  }
  // Fetched even when useLut is 0, since the table needs a view at t1 either way. A null texture
  // gives a null descriptor, which is valid to bind and reads as zero.
  ID3D12Resource* lut = LutTexture();
  const PassTables tables = TakePassTables(4);
  const uint32_t table = tables.views;
  D3D12_SHADER_RESOURCE_VIEW_DESC view = PlainView(imageFormat);
  device_->CreateShaderResourceView(image, &view, ViewHandle(table));
  view = PlainView(DXGI_FORMAT_B8G8R8A8_UNORM);
  device_->CreateShaderResourceView(lut, &view, ViewHandle(table + 1));
  // The shader reads t0 and t1; the other two entries taken get null descriptors, so none keeps a
  // view left by an earlier pass.
  device_->CreateShaderResourceView(nullptr, &view, ViewHandle(table + 2));
  device_->CreateShaderResourceView(nullptr, &view, ViewHandle(table + 3));
  UploadAllocation constants;
  // Direct3D 12 wants constant buffer addresses at multiples of 256, though the block itself fills
  // just 32 bytes.
  AllocUpload(constants, 256, 256);
  if (!constants.cpu) return false;
  // The order must match cbuffer B: uvrect, then opts with x the gamma switch, y the alpha switch,
  // z the taps and w the colour factor.
  const float block[8] = {uvrect[0], uvrect[1], uvrect[2], uvrect[3], options.useLut ? 1.0f : 0.0f,
                          options.keepAlpha ? 1.0f : 0.0f, float(options.taps), options.colourScale};
  std::memcpy(constants.cpu, block, sizeof block);
  DrawPass(pipeline, constants.gpu, tables);
  return true;
}

// Takes one of three ways: in guest memory when no target holds newer pixels for the source, a
// texture copy when format and size carry over unchanged, and otherwise a drawn blit per
// rectangle. The last two leave the result in the destination's target and mark it drawn.
void D3D12Backend::CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                             uint32_t points, float scaleX, float scaleY) {
  if (!initialised_) return;
  ScopedPerfTimer timer(&Perf().copy, PerfEnabled());
  count = BoundGuestRectCount(count, RectUse::Copy);
  TargetRecord* p = FindTarget(source, false);
  if (capture_.file) {
    std::fprintf(capture_.file, "%04u copy %08X %s to %08X\n", capture_.events++, source.data,
                 p ? (p->drawnSinceReadBack ? "target" : "idle target") : "memory", destination.data);
  }
  if (!p || !p->drawnSinceReadBack) {
    // Guest memory holds the source's pixels.
    if (CopyRectsOnCpu(source, destination, count, rects, points)) {
      // The copy changed guest memory, so a target that already exists there is refreshed from it.
      // FindTarget makes none: without a target, guest memory is all there is to update.
      if (TargetRecord* q = FindTarget(destination, false)) UploadCpuPixels(*q, destination);
    } else {
      static std::atomic<uint32_t> messages{0};
      if (messages.fetch_add(1) < 8)
        Log(LogVerbose, "d3d12: CopyRects %08X to %08X skipped", source.data, destination.data);
    }
    return;
  }
  TargetRecord* q = EnsureTarget(destination, false);
  // EnsureTarget drops a target of the same address at another size: find the source again.
  p = FindTarget(source, false);
  // A copy within one target ends here: its texture cannot be copy source and copy destination at
  // the same time.
  if (!q || !p || q == p) return;
  // Pixels the processor wrote into either surface go in first: the copy
  // reads the source's image, and once the destination is marked drawn, a
  // later look would take the whole surface from guest memory over the copy.
  if (TextureChanged(*p)) UploadCpuPixels(*p, source);
  if (TextureChanged(*q)) UploadCpuPixels(*q, destination);
  // Without a count or a list the loops run once, and GuestCopyRectAt works out that rectangle
  // from the sizes it is given.
  const uint32_t n = count && rects ? count : 1;

  // CopyTextureRegion neither stretches nor converts as a draw does, so other cases go to the blit
  // below.
  if (p->format == q->format && scaleX == 1.0f && scaleY == 1.0f) {
    Transition(p->resource.Get(), p->state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    Transition(q->resource.Get(), q->state, D3D12_RESOURCE_STATE_COPY_DEST);
    // Host pixels per guest pixel: a target 1280 wide for the guest and 2560 on the host gives 2.
    // A width of 0 falls back to 1 instead of dividing by zero.
    const float s = q->width ? float(q->hostWidth) / float(q->width) : 1.0f;
    const vulkan::CopySide sourceSide{p->hostWidth, p->hostHeight}, destinationSide{q->hostWidth, q->hostHeight};
    for (uint32_t i = 0; i < n; ++i) {
      GuestCopyRect r;
      vulkan::CopyRegion region;
      // A rectangle that cannot be had, or has no region left after clipping, is skipped and the
      // rest still go ahead.
      if (!GuestCopyRectAt(count, rects, points, i, float(p->width), float(p->height), float(q->width),
                           float(q->height), r) ||
          !vulkan::ClipGuestCopyRegion(r, s, sourceSide, destinationSide, region))
        continue;
      D3D12_TEXTURE_COPY_LOCATION from = {}, to = {};
      from.pResource = p->resource.Get();
      from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      to.pResource = q->resource.Get();
      to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      // Right and bottom are exclusive: a source x of 10 and a width of 20 give 10 to 30. A 2D
      // texture needs front 0 and back 1.
      const D3D12_BOX box = {UINT(region.sourceX), UINT(region.sourceY), 0, UINT(region.sourceX) + region.width,
                             UINT(region.sourceY) + region.height, 1};
      list_->CopyTextureRegion(&to, UINT(region.destinationX), UINT(region.destinationY), 0, &from, &box);
    }
    // From here on the target is newer than guest memory, so a later copy out of it takes the GPU
    // way.
    q->drawnSinceReadBack = 1;
    // Both textures have left their former states, so neither may count as still bound for the
    // next draw.
    boundColour_ = boundDepth_ = nullptr;
    if (capture_.file) {
      char name[32];
      std::snprintf(name, sizeof name, "%04u_copy_%08X", capture_.events, q->dataAddress);
      DumpTarget({q->resource.Get(), &q->state, q->format, q->width, q->height, q->colourScale}, name);
    }
    return;
  }

  // A scaled blit: source host pixels per destination host pixel decide the taps.
  Transition(p->resource.Get(), p->state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  Transition(q->resource.Get(), q->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  // The source's size in the units of the rectangles. A source 640 wide with scaleX 2 spans 1280,
  // so x1 = 320 reads from u = 0.25.
  const float sw = scaleX * float(p->width), sh = scaleY * float(p->height);
  // Written as a negated test so that a NaN scale is turned away along with zero and negative
  // ones.
  if (!(sw > 0) || !(sh > 0)) return;
  const float s = q->width ? float(q->hostWidth) / float(q->width) : 1.0f;
  // The width alone decides. A source of 1280 host pixels over sw = 640 gives 2 source pixels per
  // guest pixel, and s sets that against the host pixels drawn.
  const uint32_t taps = BlitTaps(float(p->hostWidth) / sw, s);
  BindPassOutput(RenderTargetView(q->viewIndex), q->hostWidth, q->hostHeight);
  for (uint32_t i = 0; i < n; ++i) {
    GuestCopyRect r;
    if (!GuestCopyRectAt(count, rects, points, i, sw, sh, float(q->width), float(q->height), r)) continue;
    const float w = r.x2 - r.x1, h = r.y2 - r.y1;
    // The viewport stays unclipped so that the texture coordinates keep their place; the scissor
    // does the cutting. With destinationX = -10, w = 100 and s = 2 the viewport runs from -20 to
    // 180 and the scissor from 0 to 180.
    const D3D12_VIEWPORT viewport = {r.destinationX * s, r.destinationY * s, w * s, h * s, 0.0f, 1.0f};
    const D3D12_RECT scissor = {LONG(std::max(viewport.TopLeftX, 0.0f)), LONG(std::max(viewport.TopLeftY, 0.0f)),
                                LONG(std::min(viewport.TopLeftX + viewport.Width, float(q->hostWidth))),
                                LONG(std::min(viewport.TopLeftY + viewport.Height, float(q->hostHeight)))};
    if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) continue;
    output_.viewport = viewport;
    output_.scissor = scissor;
    ApplyOutput();
    bound_ = BoundState();
    const float uv[4] = {r.x1 / sw, r.y1 / sh, w / sw, h / sh};
    BlitOptions options;
    options.keepAlpha = 1;
    options.taps = uint8_t(taps);
    // The shader multiplies by this factor, so a destination with colourScale 2 stores 0.8 as 0.4.
    // Zero or less counts as 1.
    options.colourScale = q->colourScale > 0 ? 1.0f / q->colourScale : 1.0f;
    options.targetFormat = q->format;
    BlitWithLut(p->resource.Get(), p->format, uv, options);
  }
  q->drawnSinceReadBack = 1;
  boundColour_ = boundDepth_ = nullptr;
}

// Puts guest memory's pixels into a temporary texture and draws that over the whole target, which
// also handles a target of another format or host size.
void D3D12Backend::UploadCpuPixels(TargetRecord& target, const SurfaceRef& surface) {
  ++Perf().targetUploads;
  CpuPixels pixels;
  if (!PrepareCpuPixels(target, surface, pixels)) return;
  ComRef<ID3D12Resource> texture = CreateTexture(pixels.width, pixels.height, 1, false, DXGI_FORMAT_B8G8R8A8_UNORM,
                                                 1, 0, D3D12_RESOURCE_STATE_COPY_DEST);
  // Pixels that could not be uploaded are not drawn: the change waits for the next look.
  if (!texture || !UploadLevels(texture.Get(), 1, [&](uint32_t, std::vector<uint8_t>& out, uint32_t& rowPitch) {
        // Hands the bytes over without copying them; pixels.bytes is not to be used after this.
        out.swap(pixels.bytes);
        rowPitch = pixels.pitch;
        return true;
      }))
    return;
  uint32_t state = D3D12_RESOURCE_STATE_COPY_DEST;
  Transition(texture.Get(), state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  Transition(target.resource.Get(), target.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  BindPassOutput(RenderTargetView(target.viewIndex), target.hostWidth, target.hostHeight);
  const float uv[4] = {0, 0, 1, 1};
  BlitOptions options;
  options.keepAlpha = 1;
  options.colourScale = target.colourScale > 0 ? 1.0f / target.colourScale : 1.0f;
  options.targetFormat = target.format;
  options.blend = pixels.blend;
  const bool drawn = BlitWithLut(texture.Get(), DXGI_FORMAT_B8G8R8A8_UNORM, uv, options);
  // The GPU reads the texture after this function has returned, so the slot holds a reference
  // until RetireSlot. This also applies when the blit failed, as the upload is already recorded.
  Slot().deferred.push_back(texture);
  // Taken in only once drawn: a blit that did not happen leaves the change for the next look.
  if (drawn) NoteContentTaken(target);
}

}  // namespace gpu
