// Present: the swap chain following the window (a window without area skips
// the frame and keeps the chain), the front buffer's CPU-written pixels, the
// gamma table, the picture at the output aspect with black bars, the render
// scale; and the test switches of a whole-program run.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include "gpu/perf_counters.h"
#include "gpu/vulkan/display_values.h"
#include "gpu/presentation_rules.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "title/title_descriptor.h"

namespace gpu {

void D3D11Backend::SetGammaRamp(const uint8_t* ramp) {
  if (!ramp) return;
  std::memcpy(ramp_, ramp, sizeof ramp_);
  lutDirty_ = true;
}

void D3D11Backend::RefreshGammaTable() {
  if (!lutDirty_) return;
  lutDirty_ = false;
  uint8_t texels[256 * 4];
  bool inUse = false;
  for (int i = 0; i < 256; ++i) {
    texels[i * 4 + 0] = ramp_[i];
    texels[i * 4 + 1] = ramp_[256 + i];
    texels[i * 4 + 2] = ramp_[512 + i];
    texels[i * 4 + 3] = 255;
    inUse = inUse || ramp_[i] != i || ramp_[256 + i] != i || ramp_[512 + i] != i;
  }
  lutInUse_ = inUse;
  context_->UpdateSubresource(lut_.Get(), 0, nullptr, texels, sizeof texels, 0);
}

void D3D11Backend::Present(const SurfaceRef& surface) {
  if (!initialised_ || lost_.load()) return;
  ScopedPerfTimer timer(&Perf().present, PerfEnabled());
  SettleDepthRegion();
  CaptureAtPresent(surface);
  RECT client = {};
  GetClientRect(window_, &client);
  const LONG width = client.right - client.left, height = client.bottom - client.top;
  // A minimised or zero-sized window: nothing to show, the chain stays as it is.
  const bool noArea = width < 1 || height < 1;
  // A size the chain failed to take is not asked for again until the window changes.
  if (!noArea && (uint32_t(width) != requestedWidth_ || uint32_t(height) != requestedHeight_)) {
    requestedWidth_ = uint32_t(width);
    requestedHeight_ = uint32_t(height);
    if (requestedWidth_ != chainWidth_ || requestedHeight_ != chainHeight_) {
      if (!ResizeSwapchain(requestedWidth_, requestedHeight_)) Log(LogError, "d3d11: back buffers not resized");
    }
  }
  Target* front = EnsureTarget(surface, false);
  if (front && TextureChanged(*front)) UploadCpuPixels(*front, surface);
  RefreshGammaTable();

  if (!noArea) {
    Com<ID3D11Texture2D> back;
    Com<ID3D11RenderTargetView> view;
    if (CheckResult(swapchain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(back.Put())),
                    "GetBuffer") &&
        CheckResult(device_->CreateRenderTargetView(back.Get(), nullptr, view.Put()), "CreateRenderTargetView")) {
      const float black[4] = {0, 0, 0, 1};
      context_->ClearRenderTargetView(view.Get(), black);
      const vulkan::PictureViewport picture =
          vulkan::LutPassViewport(chainWidth_, chainHeight_, vulkan::AspectOverride, IsWidescreen());
      if (front && picture.width > 0) {
        // The rule gives a flipped viewport (bottom edge, negative height); Direct3D's is upright.
        const D3D11_VIEWPORT viewport = {picture.x, picture.y + picture.height, picture.width, -picture.height, 0, 1};
        const float constants[8] = {0, 0, 1, 1, lutInUse_ ? 1.0f : 0.0f, 0, 1, 1};
        DrawBlit(view.Get(), viewport, front->srv.Get(), constants);
      }
      RenderOverlay(view.Get());
      if (ReadablePresents) CopyPresented(back.Get());
    }
    const bool vsync = GetSettings().vsync;
    const int64_t swapStart = NowNs();
    const HRESULT hr = swapchain_->Present(vsync ? 1 : 0, !vsync && tearing_ ? DXGI_PRESENT_ALLOW_TEARING : 0);
    Perf().swap += ElapsedMs(swapStart);
    if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET || hr == DXGI_ERROR_DEVICE_HUNG) {
      Log(LogError, "d3d11: the device was lost (0x%08lX, reason 0x%08lX)", static_cast<unsigned long>(hr),
          static_cast<unsigned long>(device_->GetDeviceRemovedReason()));
      lost_.store(true);
      return;
    }
  }
  // Reports written during a frame carry its number: before the count grows.
  RetireVisibilityTests();
  ++presentCount_;
  CollectFinishedCopies();
  ++rateWindowFrames_;
  const auto now = std::chrono::steady_clock::now();
  const double window = std::chrono::duration<double>(now - rateWindowStart_).count();
  if (window >= 0.5) {
    framesPerSecond_ = rateWindowFrames_ / window;
    rateWindowStart_ = now;
    rateWindowFrames_ = 0;
  }
  if (logPresents_ && !noArea) LogPresentedPicture();
  const float scale = GetRenderScale(guestHeight_);
  if (std::fabs(scale - renderScale_) > 0.0001f) ChangeRenderScale(scale);
}

void D3D11Backend::RenderOverlay(ID3D11RenderTargetView* view) {
  if (!overlayReady_) return;
  std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
  ImGui_ImplDX11_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  if (CurrentTitle.on_overlay_frame) CurrentTitle.on_overlay_frame(framesPerSecond_);
  ImGui::Render();
  context_->OMSetRenderTargets(1, &view, nullptr);
  ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
  context_->OMSetRenderTargets(0, nullptr, nullptr);
}

void D3D11Backend::CopyPresented(ID3D11Texture2D* back) {
  if (!presentCopy_ || presentCopyWidth_ != chainWidth_ || presentCopyHeight_ != chainHeight_) {
    D3D11_TEXTURE2D_DESC desc = {};
    back->GetDesc(&desc);
    desc.BindFlags = 0;
    desc.MiscFlags = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (!CheckResult(device_->CreateTexture2D(&desc, nullptr, presentCopy_.Put()), "CreateTexture2D (present copy)"))
      return;
    presentCopyWidth_ = desc.Width;
    presentCopyHeight_ = desc.Height;
  }
  context_->CopyResource(presentCopy_.Get(), back);
}

bool D3D11Backend::PresentedPixels(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height) {
  if (!presentCopy_) return false;
  return ReadStaging(presentCopy_.Get(), presentCopyWidth_, presentCopyHeight_, pixels, width, height);
}

// Test switches for the tests that run the installed program as a player
// would: VARNIX_D3D11_TEST "readback" makes every present log the colours of
// the picture it showed. Nothing else reads the variable.
void D3D11Backend::ReadTestSwitches() {
  const char* value = std::getenv("VARNIX_D3D11_TEST");
  if (value && std::strstr(value, "readback")) {
    ReadablePresents = true;
    logPresents_ = true;
  }
}

void D3D11Backend::LogPresentedPicture() {
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  if (!PresentedPixels(pixels, width, height) || width == 0 || height == 0) {
    Log(LogInfo, "d3d11: test switch: present %llu not readable", (unsigned long long)presentCount_);
    return;
  }
  WriteTestFrame(pixels, width, height);
  // B8G8R8A8 words: the middle, and the middles of the left and top edges
  // (a bar when the window is wider, or narrower, than the picture).
  Log(LogInfo, "d3d11: test switch: present %llu, %ux%u, middle %08X, left edge %08X, top edge %08X",
      (unsigned long long)presentCount_, width, height, pixels[size_t(height / 2) * width + width / 2],
      pixels[size_t(height / 2) * width], pixels[width / 2]);
}

}  // namespace gpu
