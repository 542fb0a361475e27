// HDR10 output: the frame and the overlay each drawn into a window-sized
// 8-bit texture, then one pass mixes them as an SDR screen would, lifts
// highlights toward the display's peak, converts BT.709 to BT.2020 and
// encodes ST 2084 into the back buffer.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include "gpu/graphics_settings.h"
#include "gpu/vulkan/display_values.h"
#include "gpu/presentation_rules.h"
#include "hdr_output_hlsl.h"

namespace gpu {

// Each layer is cleared to transparent black before it is drawn, so a null front still gives a
// black frame with the overlay on top. The index picks the back buffer's view: index 2 is heap
// slot 1026.
void D3D12Backend::HdrOutput(TargetRecord* front, ID3D12Resource* buffer, uint32_t& state, uint32_t index) {
  const float zero[4] = {0, 0, 0, 0};
  // Testing the panel alone is enough: it is made after the frame texture, and a failure of either
  // resets both.
  if (!out_.hdrPanel.resource || out_.hdrWidth != windowWidth_ || out_.hdrHeight != windowHeight_) {
    // Command lists still running may use the old textures, so the slot holds them while new ones
    // are made.
    for (OutputTexture* texture : {&out_.hdrFrame, &out_.hdrPanel})
      if (texture->resource) Slot().deferred.push_back(texture->resource);
    if (!EnsureOutputTexture(out_.hdrFrame, windowWidth_, windowHeight_, DXGI_FORMAT_B8G8R8A8_UNORM, rtv::HdrFrame,
                             true, zero) ||
        !EnsureOutputTexture(out_.hdrPanel, windowWidth_, windowHeight_, DXGI_FORMAT_B8G8R8A8_UNORM, rtv::HdrPanel,
                             true, zero)) {
      // The back buffer stays black this frame; the next one tries again.
      out_.hdrFrame.resource.Reset();
      out_.hdrPanel.resource.Reset();
      return;
    }
    // Stored only after both textures exist, so the size test never passes for a half-made pair.
    out_.hdrWidth = windowWidth_;
    out_.hdrHeight = windowHeight_;
  }
  const D3D12_CPU_DESCRIPTOR_HANDLE frameView = RenderTargetView(rtv::HdrFrame),
                                    panelView = RenderTargetView(rtv::HdrPanel);
  Transition(out_.hdrFrame.resource.Get(), out_.hdrFrame.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  list_->ClearRenderTargetView(frameView, zero, 0, nullptr);
  list_->OMSetRenderTargets(1, &frameView, FALSE, nullptr);
  // The list now draws into an output texture, so no guest target may stay recorded as bound; a
  // matching record would let BindTargets return without binding its target.
  SetBoundTargets(nullptr, nullptr);
  if (front) UpscaleAndCompose(front, frameView);

  // Composing the frame binds targets of its own, so the panel has to be bound afresh here.
  Transition(out_.hdrPanel.resource.Get(), out_.hdrPanel.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  list_->ClearRenderTargetView(panelView, zero, 0, nullptr);
  list_->OMSetRenderTargets(1, &panelView, FALSE, nullptr);
  SetBoundTargets(nullptr, nullptr);
  // The overlay covers the whole window, while the frame's blit may have left a smaller output
  // rectangle, or none when there was no front.
  const D3D12_VIEWPORT viewport = {0, 0, float(windowWidth_), float(windowHeight_), 0, 1};
  const D3D12_RECT scissor = {0, 0, LONG(windowWidth_), LONG(windowHeight_)};
  list_->RSSetViewports(1, &viewport);
  list_->RSSetScissorRects(1, &scissor);
  RenderOverlay();

  ResetBindings();
  // Both layers were render targets until now and must become readable before the mixing pass
  // samples them.
  Transition(out_.hdrFrame.resource.Get(), out_.hdrFrame.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  Transition(out_.hdrPanel.resource.Get(), out_.hdrPanel.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  const vulkan::HdrConstants p0 =
      vulkan::MakeHdrConstants(HdrEnabled, HdrBrightness, out_.display.sdrWhite, vulkan::DisplayPeakNits.load(), 0);
  const float constants[8] = {p0.x, p0.y, p0.z, 0, 0, 0, 0, 0};
  ID3D12Resource* const textures[3] = {out_.hdrFrame.resource.Get(), out_.hdrPanel.resource.Get(), nullptr};
  const int32_t formats[3] = {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
  Transition(buffer, state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  // The factor of -1 turns blending off, so the pass replaces what the back buffer held. Slot 0 is
  // the frame and slot 1 the overlay.
  FullscreenPass(kHdrOutputHlsl, "psmain", DXGI_FORMAT_R10G10B10A2_UNORM, RenderTargetView(rtv::BackBuffer + index),
                 windowWidth_, windowHeight_, textures, formats, constants, 8, -1.0f);
  // A dump is asked for once, so the flag is cleared first. It runs after the pass, when both
  // inputs and the encoded result are complete.
  if (out_.dumpHdr) {
    out_.dumpHdr = false;
    DumpOutputTexture(out_.hdrFrame, "hdr_frame", windowWidth_, windowHeight_);
    DumpOutputTexture(out_.hdrPanel, "hdr_panel", windowWidth_, windowHeight_);
    WriteImage({buffer, &state, DXGI_FORMAT_R10G10B10A2_UNORM, windowWidth_, windowHeight_, 1.0f}, "hdr_out");
  }
}

}  // namespace gpu
