// The target cache: a host texture at the render scale for each guest surface
// drawn into, made and cleared on first use, remade when the guest size
// changes, remade from its old contents at a new render scale; CPU-written
// guest pixels are drawn over it. Also the clear.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/cpu_pixels.h"
#include "gpu/guest_memory.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_rows.h"
#include "gpu/host_limits.h"
#include "gpu/perf_counters.h"
#include "host/log.h"

namespace gpu {

// Keeps the cache of host textures in targets_ and the few passes that draw into them.
// EnsureTarget makes entries, FindTarget only looks them up, and callers hold plain pointers that
// end when an entry is erased. Clears and CPU pixel uploads go through ClearPass and DrawBlit,
// which both rest on BindPass for the shared pipeline state and constants. A target carries its
// guest size and its host size: the first decides whether an entry still matches, the second sets
// viewports and rectangles. Clear marks a target as drawn, and ReadBack later acts on that mark
// for colour targets.
D3D11Backend::Target* D3D11Backend::FindTarget(const SurfaceRef& surface, bool depth) {
  if (!surface.header) return nullptr;
  const SurfaceSize size = GuestSurfaceSize(surface);
  auto found = targets_.find(TargetKey(GuestDataAddress(surface.data), depth, size.width, size.height, guestWidth_,
                                       guestHeight_));
  // The key alone doesn't settle the size, so an entry left from another guest size counts as not
  // found. It stays in the cache here; only EnsureTarget replaces it.
  if (found == targets_.end() || found->second.width != size.width || found->second.height != size.height)
    return nullptr;
  return &found->second;
}

// Returns the cached target when its guest size still matches; otherwise drops the stale entry and
// builds a new one. Null means no surface header or a Direct3D object that could not be made.
// Clear holds the colour pointer across a second call for depth, so adding an entry must not move
// the others.
D3D11Backend::Target* D3D11Backend::EnsureTarget(const SurfaceRef& surface, bool depth) {
  if (!surface.header) return nullptr;
  const uint32_t address = GuestDataAddress(surface.data);
  const SurfaceSize size = GuestSurfaceSize(surface);
  const uint64_t key = TargetKey(address, depth, size.width, size.height, guestWidth_, guestHeight_);
  NoteTargetUse(address);
  auto found = targets_.find(key);
  if (found != targets_.end()) {
    if (found->second.width == size.width && found->second.height == size.height) {
      FollowSurfaceFormat(found->second, SurfaceFormatCode(surface.format));
      return &found->second;
    }
    // These compare against the address of the entry, so they must run before the erase. If either
    // binding pointed at it, both are forgotten, and no pointer to the erased target remains.
    if (boundColour_ == &found->second || boundDepth_ == &found->second) boundColour_ = boundDepth_ = nullptr;
    if (depthRegion_.owner == &found->second) DropDepthRegion();
    targets_.erase(found);
  }
  const HostExtent host =
      FitTargetHostSize(size.width, size.height, renderScale_, D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION);
  D3D11_TEXTURE2D_DESC desc = {};
  desc.Width = host.width;
  desc.Height = host.height;
  desc.MipLevels = desc.ArraySize = 1;
  // The depth texture is typeless because two views read the same memory differently: the depth
  // view as D32 with S8 stencil, the shader view as a plain R32 float. A typed depth format would
  // not allow the second view.
  desc.Format = depth ? DXGI_FORMAT_R32G8X24_TYPELESS : DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | (depth ? D3D11_BIND_DEPTH_STENCIL : D3D11_BIND_RENDER_TARGET);
  Target target;
  // A failure here or at a view below returns before the cache is touched, so the half-made target
  // frees its objects and the next call tries again.
  if (!CheckResult(device_->CreateTexture2D(&desc, nullptr, target.texture.Put()), "CreateTexture2D (target)"))
    return nullptr;
  D3D11_SHADER_RESOURCE_VIEW_DESC view = {};
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MipLevels = 1;
  if (depth) {
    D3D11_DEPTH_STENCIL_VIEW_DESC dsv = {};
    dsv.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    dsv.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    view.Format = DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
    if (!CheckResult(device_->CreateDepthStencilView(target.texture.Get(), &dsv, target.dsv.Put()),
                     "CreateDepthStencilView"))
      return nullptr;
    // Depth is kept reversed: a new buffer starts at the far plane, 0.
    context_->ClearDepthStencilView(target.dsv.Get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0);
  } else {
    view.Format = desc.Format;
    if (!CheckResult(device_->CreateRenderTargetView(target.texture.Get(), nullptr, target.rtv.Put()),
                     "CreateRenderTargetView"))
      return nullptr;
    // Alpha starts at 0 too, so a new colour target is transparent black, unlike the opaque black
    // Present clears the back buffer to.
    const float black[4] = {0, 0, 0, 0};
    context_->ClearRenderTargetView(target.rtv.Get(), black);
  }
  if (!CheckResult(device_->CreateShaderResourceView(target.texture.Get(), &view, target.srv.Put()),
                   "CreateShaderResourceView (target)"))
    return nullptr;
  target.isDepth = depth;
  target.width = size.width;
  target.height = size.height;
  target.hostWidth = host.width;
  target.hostHeight = host.height;
  target.dataAddress = address;
  target.guestFormat = SurfaceFormatCode(surface.format);
  target.byteSize = TargetByteSize(depth, size.width, size.height, target.guestFormat);
  // Records the guest bytes as they stand at creation. ReadBack renews the same hash after writing
  // guest memory, so the backend's own write becomes the new base.
  target.contentHash = HashGuestRange(address, target.byteSize);
  ++Perf().newTargets;
  return &targets_.emplace(key, std::move(target)).first->second;
}

// Present calls this after the swap, once the setting differs from renderScale_ by more than
// 0.0001. The guest size, the key, the content hash and the drawn mark of each remade target stay
// as they were, so a read-back still owed is still made.
void D3D11Backend::ChangeRenderScale(float scale) {
  SettleDepthRegion();
  DropDepthRegion();
  context_->ClearState();  // no target stays bound while it is drawn from
  renderScale_ = scale;
  // Each target is made again at the new scale and drawn from its old self,
  // so that what the game rendered survives the change.
  RemakeTargetsAtScale(targets_, scale, D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION,
                       [this](Target& target, HostExtent host, uint32_t taps) {
    D3D11_TEXTURE2D_DESC desc = {};
    // Starting from the old texture's description keeps its format and bind flags; only the size
    // changes. The views below are copied the same way, so depth keeps its separate depth and
    // shader formats.
    target.texture->GetDesc(&desc);
    desc.Width = host.width;
    desc.Height = host.height;
    // The new objects gather in a separate Target. An early return from this function therefore
    // leaves the old texture, views and host size together and usable, only at the former scale.
    Target made;
    if (!CheckResult(device_->CreateTexture2D(&desc, nullptr, made.texture.Put()), "CreateTexture2D (rescaled target)"))
      return;
    D3D11_SHADER_RESOURCE_VIEW_DESC view = {};
    target.srv->GetDesc(&view);
    if (target.isDepth) {
      D3D11_DEPTH_STENCIL_VIEW_DESC dsv = {};
      target.dsv->GetDesc(&dsv);
      if (!CheckResult(device_->CreateDepthStencilView(made.texture.Get(), &dsv, made.dsv.Put()),
                       "CreateDepthStencilView (rescaled target)"))
        return;
      // The copy brings depth alone: the stencil starts cleared, as in a new target.
      context_->ClearDepthStencilView(made.dsv.Get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0);
    } else if (!CheckResult(device_->CreateRenderTargetView(made.texture.Get(), nullptr, made.rtv.Put()),
                            "CreateRenderTargetView (rescaled target)")) {
      return;
    }
    if (!CheckResult(device_->CreateShaderResourceView(made.texture.Get(), &view, made.srv.Put()),
                     "CreateShaderResourceView (rescaled target)"))
      return;
    made.hostWidth = host.width;
    made.hostHeight = host.height;
    const D3D11_VIEWPORT whole = {0, 0, float(host.width), float(host.height), 0, 1};
    if (target.isDepth) {
      DrawDepthCopy(target, made, whole);
    } else {
      // No gamma table, the alpha kept, `taps` taps, colours as they are.
      const float constants[8] = {0, 0, 1, 1, 0, 1, float(taps), 1};
      DrawBlit(made.rtv.Get(), whole, target.srv.Get(), constants);
    }
    // Handed over only after the copy is drawn, since that draw reads the old texture through
    // target.srv.
    target.texture = std::move(made.texture);
    target.rtv = std::move(made.rtv);
    target.dsv = std::move(made.dsv);
    target.srv = std::move(made.srv);
    target.copyTexture.Reset();
    target.copyView.Reset();
    // The host size must change together with the texture: Clear and the blits take their viewport
    // and full-area test from it.
    target.hostWidth = host.width;
    target.hostHeight = host.height;
  });
  boundColour_ = boundDepth_ = nullptr;  // the draws bind their targets again
}

// Puts the guest's pixels into a short-lived texture and draws that over the whole target, which
// also stretches it to the host size. Present and Clear call it after TextureChanged reports a
// change. Any failure on the way returns without noting the content as taken.
void D3D11Backend::UploadCpuPixels(Target& target, const SurfaceRef& surface) {
  ++Perf().targetUploads;
  CpuPixels pixels;
  if (!PrepareCpuPixels(target, surface, pixels)) return;
  D3D11_TEXTURE2D_DESC desc = {};
  desc.Width = pixels.width;
  desc.Height = pixels.height;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  const D3D11_SUBRESOURCE_DATA data = {pixels.bytes.data(), pixels.pitch, 0};
  Com<ID3D11Texture2D> staging;
  Com<ID3D11ShaderResourceView> view;
  if (!CheckResult(device_->CreateTexture2D(&desc, &data, staging.Put()), "CreateTexture2D (CPU pixels)") ||
      !CheckResult(device_->CreateShaderResourceView(staging.Get(), nullptr, view.Put()), "CPU pixels view"))
    return;
  // Made at the first upload that needs it and kept for later ones.
  if (pixels.blend && !overBlend_) {
    // The written pixels are opaque, the rest transparent black: drawn over
    // the target by their alpha.
    D3D11_BLEND_DESC blend = {};
    D3D11_RENDER_TARGET_BLEND_DESC& rt = blend.RenderTarget[0];
    rt.BlendEnable = TRUE;
    // The result is source + target * (1 - source alpha). An opaque pixel replaces the target, and
    // transparent black leaves it alone. A filtered edge of 0.5 with alpha 0.5 over 0.4 gives 0.5
    // + 0.4 * 0.5 = 0.7. The alpha factors below, zero and one, keep the target's own alpha.
    rt.SrcBlend = D3D11_BLEND_ONE;
    rt.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    rt.BlendOp = D3D11_BLEND_OP_ADD;
    rt.SrcBlendAlpha = D3D11_BLEND_ZERO;
    rt.DestBlendAlpha = D3D11_BLEND_ONE;
    rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    if (!CheckResult(device_->CreateBlendState(&blend, overBlend_.Put()), "CreateBlendState (CPU pixels)")) return;
  }
  const D3D11_VIEWPORT whole = {0, 0, float(target.hostWidth), float(target.hostHeight), 0, 1};
  // No gamma table, the alpha kept, one tap, colours unscaled.
  const float constants[8] = {0, 0, 1, 1, 0, 1, 1, 1};
  // Taken in only once drawn: a blit that did not happen leaves the change for the next look.
  if (DrawBlit(target.rtv.Get(), whole, view.Get(), constants, nullptr, pixels.blend ? overBlend_.Get() : nullptr))
    NoteContentTaken(target);
}

// Loads the constants and sets the state that DrawBlit and ClearPass share; the caller then sets
// the render targets and any scissor and draws. The map comes first, so on false no pipeline state
// has changed and the caller must not draw.
bool D3D11Backend::BindPass(const PassSetup& pass, const D3D11_VIEWPORT& viewport) {
  D3D11_MAPPED_SUBRESOURCE mapped = {};
  // Discard hands out fresh memory, so constants of earlier passes the GPU has not yet run are not
  // overwritten.
  if (RefusePassMaps || FAILED(context_->Map(passConstants_.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)))
    return false;
  // Copies 32 bytes, so pass.constants must point to eight floats, as both callers' arrays do.
  std::memcpy(mapped.pData, pass.constants, 32);
  context_->Unmap(passConstants_.Get(), 0);
  context_->OMSetBlendState(pass.blend, nullptr, 0xFFFFFFFF);
  context_->OMSetDepthStencilState(pass.depth, pass.stencilReference);
  context_->RSSetState(pass.raster);
  context_->RSSetViewports(1, &viewport);
  // No vertex buffer is read: the vertex shader has to build the three vertices from their index
  // alone.
  context_->IASetInputLayout(nullptr);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context_->VSSetShader(pass.vs, nullptr, 0);
  // A draw that stopped after binding the sprite geometry shader leaves it bound.
  context_->GSSetShader(nullptr, nullptr, 0);
  context_->PSSetShader(pass.ps, nullptr, 0);
  // Both stages get the buffer at the same slot, 1 for blits and 0 for clears.
  ID3D11Buffer* buffer = passConstants_.Get();
  context_->VSSetConstantBuffers(pass.slot, 1, &buffer);
  context_->PSSetConstantBuffers(pass.slot, 1, &buffer);
  return true;
}

// Draws the source over the viewport with one triangle and returns false, with nothing drawn, if
// the constants could not be written. A null scissor or blend selects the plain raster or the
// no-blend state.
bool D3D11Backend::DrawBlit(ID3D11RenderTargetView* destination, const D3D11_VIEWPORT& viewport,
                            ID3D11ShaderResourceView* source, const float constants[8], const D3D11_RECT* scissor,
                            ID3D11BlendState* blend) {
  const PassSetup pass = {constants, 1, blitVs_.Get(), blitPs_.Get(), blend ? blend : noBlend_.Get(), noDepth_.Get(), 0,
                           scissor ? scissorRaster_.Get() : passRaster_.Get()};
  if (!BindPass(pass, viewport)) return false;
  if (scissor) context_->RSSetScissorRects(1, scissor);
  // The output is set before the source is bound. Direct3D 11 refuses a shader view of a texture
  // still bound for output, so a target left over from earlier must go first.
  context_->OMSetRenderTargets(1, &destination, nullptr);
  ID3D11ShaderResourceView* views[2] = {source, lutView_.Get()};
  context_->PSSetShaderResources(0, 2, views);
  ID3D11SamplerState* samplers[2] = {linearSampler_.Get(), pointSampler_.Get()};
  context_->PSSetSamplers(0, 2, samplers);
  context_->Draw(3, 0);
  // Source and destination are both let go after the draw, so the next pass can use either one in
  // the other role.
  ID3D11ShaderResourceView* none[2] = {};
  context_->PSSetShaderResources(0, 2, none);
  context_->OMSetRenderTargets(0, nullptr, nullptr);
  return true;
}

// Clears colour and depth separately, each with its own rectangles, because the two targets can
// differ in host size. A clear of the whole target uses the Direct3D clear call; the others go
// through ClearPass.
void D3D11Backend::Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color,
                         float z, uint32_t stencil) {
  if (!initialised_) return;
  ScopedPerfTimer timer(&Perf().clear, PerfEnabled());
  if (rects) count = BoundGuestRectCount(count, RectUse::Clear);
  CaptureClear(state, flags, color, z);
  const uint32_t channels = flags & (ClearRed | ClearGreen | ClearBlue | ClearAlpha);
  Target* colour = channels ? EnsureTarget(state.target, false) : nullptr;
  // Settled before EnsureTarget, which drops the depth region if it has to replace the target that
  // owns it.
  if (flags & (ClearDepth | ClearStencil)) SettleDepthRegion();
  Target* depth = (flags & (ClearDepth | ClearStencil)) ? EnsureTarget(state.depthSurface, true) : nullptr;
  // Depth is stored reversed (1 - z), as every renderer's shaders expect.
  const float depthValue = 1.0f - std::clamp(z, 0.0f, 1.0f);
  for (Target* target : {colour, depth}) {
    if (!target) continue;
    // Without rectangles, the viewport.
    std::vector<D3D11_RECT> areas;
    const DrawState::Viewport& v = state.viewport;
    // Runs once with the viewport when there are no rectangles or their count is 0; the count is
    // ignored when rects is null.
    for (uint32_t i = 0; i < ((rects && count) ? count : 1); ++i) {
      const std::array<int32_t, 4> r =
          (rects && count) ? ScaleClearRect(*target, rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2)
                           : ScaleClearRect(*target, int32_t(v.x), int32_t(v.y), int32_t(v.x + v.width),
                                            int32_t(v.y + v.height));
      // Empty and inverted rectangles are dropped. If none is left, full is false and ClearPass
      // returns at once.
      if (r[2] > r[0] && r[3] > r[1]) areas.push_back({r[0], r[1], r[2], r[3]});
    }
    // Only a single area that matches the host texture exactly counts as full. Two halves that
    // cover it together still go through ClearPass, with the same result.
    const bool full = areas.size() == 1 && areas[0].left == 0 && areas[0].top == 0 &&
                      areas[0].right == LONG(target->hostWidth) && areas[0].bottom == LONG(target->hostHeight);
    if (target == colour) {
      // Pending CPU pixels go in before the clear. A partial clear must leave them visible outside
      // its areas, and a later upload would paint over the cleared part.
      if (TextureChanged(*colour)) UploadCpuPixels(*colour, state.target);
      const Float4 value = ColorToFloat4(color);
      // ClearRenderTargetView ignores scissors and write masks, so it fits only when the whole
      // target and all four channels are asked for.
      if (full && channels == (ClearRed | ClearGreen | ClearBlue | ClearAlpha)) {
        context_->ClearRenderTargetView(colour->rtv.Get(), value.data());
      } else {
        // The shift turns the channel flags into a Direct3D write mask: red and blue, 0x50, become
        // 5.
        ClearPass(*colour, areas, channels >> 4, 0, value.data(), depthValue, stencil);
      }
    } else if (full) {
      // The low two flags choose depth, stencil or both, so a full clear of one leaves the other
      // as it was. A game's z of 1 arrives here as 0.
      context_->ClearDepthStencilView(depth->dsv.Get(), flags & 3, depthValue, uint8_t(stencil));
    } else {
      const float none[4] = {};
      ClearPass(*depth, areas, 0, flags & 3, none, depthValue, stencil);
    }
    target->drawnSinceReadBack = 1;
  }
}

// Draws once per area, limited by the scissor, with a write mask or depth-stencil state that
// touches only what was asked for. Blend and depth states are made once per combination and kept
// in clearStates_.
void D3D11Backend::ClearPass(Target& target, const std::vector<D3D11_RECT>& areas, uint32_t mask,
                             uint32_t depthFlags, const float colour[4], float depthValue, uint32_t stencil) {
  if (areas.empty()) return;
  // The mask fills the low four bits and the depth flags sit above it, so combinations never share
  // a key: red and blue give 5, depth with stencil gives 3 << 4 = 48.
  const uint32_t key = mask | depthFlags << 4;
  ClearStates& states = clearStates_[key];
  if (!states.blend) {
    D3D11_BLEND_DESC blend = {};
    blend.RenderTarget[0].RenderTargetWriteMask = UINT8(mask);  // red, green, blue, alpha in order
    D3D11_DEPTH_STENCIL_DESC ds = {};
    ds.DepthEnable = (depthFlags & ClearDepth) != 0;
    ds.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    // Direct3D writes depth only while the depth test is enabled, so the test stays on and is made
    // to pass everywhere.
    ds.DepthFunc = D3D11_COMPARISON_ALWAYS;
    ds.StencilEnable = (depthFlags & ClearStencil) != 0;
    ds.StencilReadMask = ds.StencilWriteMask = 0xFF;
    // Each outcome replaces the stencil with the reference given in the pass. Both faces are
    // alike, so the triangle's winding doesn't matter.
    ds.FrontFace = {D3D11_STENCIL_OP_REPLACE, D3D11_STENCIL_OP_REPLACE, D3D11_STENCIL_OP_REPLACE,
                    D3D11_COMPARISON_ALWAYS};
    ds.BackFace = ds.FrontFace;
    if (!CheckResult(device_->CreateBlendState(&blend, states.blend.Put()), "CreateBlendState (clear)") ||
        !CheckResult(device_->CreateDepthStencilState(&ds, states.depth.Put()), "CreateDepthStencilState (clear)")) {
      // The lookup above has already added an empty entry. Erasing it means a present blend state
      // implies a depth state as well, and the next clear tries again.
      clearStates_.erase(key);
      return;
    }
  }
  // The colour comes first, then the depth; the zeros fill up the 32 bytes BindPass copies.
  const float constants[8] = {colour[0], colour[1], colour[2], colour[3], depthValue, 0, 0, 0};
  const PassSetup pass = {constants, 0, clearVs_.Get(), clearPs_.Get(), states.blend.Get(), states.depth.Get(),
                          uint8_t(stencil), scissorRaster_.Get()};
  if (!BindPass(pass, {0, 0, float(target.hostWidth), float(target.hostHeight), 0, 1})) return;
  ID3D11RenderTargetView* rtv = target.rtv.Get();
  // A depth target has no colour view and a colour target no depth view, so one call serves both
  // kinds.
  context_->OMSetRenderTargets(rtv ? 1 : 0, rtv ? &rtv : nullptr, target.dsv.Get());
  for (const D3D11_RECT& area : areas) {
    context_->RSSetScissorRects(1, &area);
    context_->Draw(3, 0);
  }
  context_->OMSetRenderTargets(0, nullptr, nullptr);
}

// Reads a target at its host size, not the guest's. It neither creates a missing target nor writes
// guest memory, and it leaves the drawn mark alone.
bool D3D11Backend::TargetPixels(const SurfaceRef& surface, bool depth, std::vector<uint32_t>& pixels,
                                uint32_t& width, uint32_t& height) {
  Target* target = FindTarget(surface, depth);
  if (!target) return false;
  if (target == depthRegion_.owner) WriteBackDepthRegion();
  D3D11_TEXTURE2D_DESC desc = {};
  // CopyResource needs the same size and format on both sides, so the description is taken from
  // the target; a staging texture may have no bind flags.
  target->texture->GetDesc(&desc);
  desc.BindFlags = 0;
  desc.Usage = D3D11_USAGE_STAGING;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  Com<ID3D11Texture2D> staging;
  if (!CheckResult(device_->CreateTexture2D(&desc, nullptr, staging.Put()), "CreateTexture2D (read-back)"))
    return false;
  context_->CopyResource(staging.Get(), target->texture.Get());
  return ReadStaging(staging.Get(), desc.Width, desc.Height, pixels, width, height);
}

// Copies a staging texture into tightly packed 32-bit words. The map waits until the GPU has
// finished the copy queued before it, and on failure the outputs keep their old values.
bool D3D11Backend::ReadStaging(ID3D11Texture2D* staging, uint32_t w, uint32_t h, std::vector<uint32_t>& pixels,
                               uint32_t& width, uint32_t& height) {
  D3D11_MAPPED_SUBRESOURCE mapped = {};
  NoteWorkOutsideHolds();  // never while guest memory is held
  if (!CheckResult(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), "Map (read-back)")) return false;
  width = w;
  height = h;
  pixels.resize(size_t(w) * h);
  // Rows go one by one because the driver may pad them. With w = 100 and a RowPitch of 512, row 2
  // is read from byte 1024 and stored from element 200.
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(&pixels[size_t(y) * w], static_cast<const uint8_t*>(mapped.pData) + size_t(y) * mapped.RowPitch,
                size_t(w) * 4);
  context_->Unmap(staging, 0);
  return true;
}

}  // namespace gpu
