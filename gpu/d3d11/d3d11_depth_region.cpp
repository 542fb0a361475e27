// A depth buffer larger than the draw's colour target: the console draws
// with its top-left part (a reduced-size pass with the main depth buffer
// still set keeps its depth test). Direct3D 11 binds only a depth view of
// the colour target's size, so the draw's depth is a part target of that
// size, filled from the buffer's top-left part when first bound and drawn
// back into it before anything else uses the buffer.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

namespace gpu {

D3D11Backend::Target* D3D11Backend::DepthRegionFor(Target& depth, const Target& colour) {
  DepthRegion& region = depthRegion_;
  if (region.owner != &depth || region.part.hostWidth != colour.hostWidth ||
      region.part.hostHeight != colour.hostHeight) {
    SettleDepthRegion();
    DropDepthRegion();
    D3D11_TEXTURE2D_DESC desc = {};
    desc.Width = colour.hostWidth;
    desc.Height = colour.hostHeight;
    desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R32G8X24_TYPELESS;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_DEPTH_STENCIL;
    D3D11_DEPTH_STENCIL_VIEW_DESC dsv = {};
    dsv.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    dsv.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    D3D11_SHADER_RESOURCE_VIEW_DESC srv = {};
    srv.Format = DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
    srv.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    srv.Texture2D.MipLevels = 1;
    Target& part = region.part;
    if (!CheckResult(device_->CreateTexture2D(&desc, nullptr, part.texture.Put()), "CreateTexture2D (depth part)") ||
        !CheckResult(device_->CreateDepthStencilView(part.texture.Get(), &dsv, part.dsv.Put()),
                     "CreateDepthStencilView (depth part)") ||
        !CheckResult(device_->CreateShaderResourceView(part.texture.Get(), &srv, part.srv.Put()),
                     "CreateShaderResourceView (depth part)")) {
      DropDepthRegion();
      return nullptr;
    }
    // The copy brings depth alone: the stencil starts cleared, as in a new buffer.
    context_->ClearDepthStencilView(part.dsv.Get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0);
    part.isDepth = 1;
    part.width = colour.width;
    part.height = colour.height;
    part.hostWidth = colour.hostWidth;
    part.hostHeight = colour.hostHeight;
    part.dataAddress = depth.dataAddress;
    region.owner = &depth;
  }
  if (!region.filled) {
    // Over a viewport of the buffer's size, each pixel of the part takes the
    // buffer's pixel at the same place.
    if (!DrawDepthCopy(*region.owner, region.part,
                       {0, 0, float(region.owner->hostWidth), float(region.owner->hostHeight), 0, 1}))
      return nullptr;
    region.filled = true;
  }
  region.ahead = true;
  return &region.part;
}

void D3D11Backend::WriteBackDepthRegion() {
  DepthRegion& region = depthRegion_;
  if (!region.owner || !region.ahead) return;
  DrawDepthCopy(region.part, *region.owner,
                {0, 0, float(region.part.hostWidth), float(region.part.hostHeight), 0, 1});
  region.ahead = boundDepth_ == &region.part;  // the draw under way goes on drawing into it
}

void D3D11Backend::SettleDepthRegion() {
  DepthRegion& region = depthRegion_;
  if (!region.owner) return;
  if (region.ahead)
    DrawDepthCopy(region.part, *region.owner,
                  {0, 0, float(region.part.hostWidth), float(region.part.hostHeight), 0, 1});
  region.ahead = region.filled = false;
  if (boundDepth_ == &region.part) boundColour_ = boundDepth_ = nullptr;
}

void D3D11Backend::DropDepthRegion() {
  if (boundDepth_ == &depthRegion_.part) boundColour_ = boundDepth_ = nullptr;
  depthRegion_ = DepthRegion();
}

}  // namespace gpu
