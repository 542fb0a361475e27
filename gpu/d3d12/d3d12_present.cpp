// Present: the capture's frame boundary, the display check and the swap
// chain following the window and the HDR wish, the front buffer's CPU-written
// pixels, the final image (plain, FSR 1 or XeSS, then the overlay, or the
// HDR10 output path), submit and present, the frame statistics, the next
// frame slot and the render scale an upscaler asks for.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <imgui.h>
#include <imgui_impl_dx12.h>
#include <imgui_impl_win32.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/display_output.h"
#include "gpu/guest_hash.h"
#include "gpu/guest_memory.h"
#include "gpu/graphics_settings.h"
#include "gpu/perf_stats.h"
#include "gpu/texture_formats.h"
#include "gpu/texture_level.h"
#include "gpu/vulkan/display_values.h"
#include "gpu/write_stamps.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/thread_dump.h"
#include "host/window_state.h"
#include "title/title_descriptor.h"

namespace gpu {

// Ends one frame and prepares the next, with Present driving the other methods. CheckDisplay must
// run before ConfigureOutput, which reads its HDR answer, and both before BackBuffer hands out an
// image to draw into. The image is composed, moved to the present state, submitted and shown;
// after that the next frame slot is waited for and its command list reopened. Work that changes
// the targets' scale comes last, when a fresh list is open. Most of the output side lives in out_,
// while stats_ collects one frame's costs until KeepStatistics clears it.
ContextExtensionObject* ContextExtension = nullptr;

void D3D12Backend::CheckDisplay() {
  if (out_.displayInjected) return;
  HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
  // The last answer holds while the window stays on the same monitor and DXGI reports no change of
  // displays.
  if (out_.displayFactory && monitor == out_.monitor && out_.displayFactory->IsCurrent()) return;
  out_.monitor = monitor;
  // A factory that is no longer current stays that way, so it has to be made anew; a mere move to
  // another monitor keeps it. If creation fails it stays null and the next call tries again.
  if (!out_.displayFactory || !out_.displayFactory->IsCurrent()) {
    out_.displayFactory.Reset();
    if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(&out_.displayFactory)))) out_.displayFactory.Reset();
  }
  DXGI_OUTPUT_DESC1 description = {};
  const bool found = out_.displayFactory && FindDisplayOutput(out_.displayFactory.Get(), monitor, description);
  // The output reports this colour space while Windows runs it in HDR, so the test is of the
  // current mode, not of what the panel could do.
  out_.display.hdr = found && description.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  out_.display.sdrWhite = SdrWhiteNits(monitor);
  out_.display.peak = found ? description.MaxLuminance : 0.0f;
  // A peak of zero means unknown and leaves the shared value as it was.
  if (found && description.MaxLuminance > 0) vulkan::DisplayPeakNits.store(description.MaxLuminance);
  Log(LogInfo, "Display HDR: %s, SDR white %.0f nits, peak %.0f nits", out_.display.hdr ? "on" : "off",
      out_.display.sdrWhite, out_.display.peak);
}

// Needed after each ResizeBuffers, since the old references and views no longer describe the
// chain's images. A buffer that cannot be fetched stays null, and Present then skips drawing into
// it.
void D3D12Backend::AcquireBackBuffers() {
  for (uint32_t i = 0; i < 3 && swapChain_; ++i) {
    chainBuffers_[i].Reset();
    if (FAILED(swapChain_->GetBuffer(i, IID_PPV_ARGS(&chainBuffers_[i])))) continue;
    chainStates_[i] = D3D12_RESOURCE_STATE_PRESENT;
    device_->CreateRenderTargetView(chainBuffers_[i].Get(), nullptr, RenderTargetView(rtv::BackBuffer + i));
  }
}

void D3D12Backend::ConfigureOutput() {
  uint32_t width = testWindowWidth_, height = testWindowHeight_;
  if (window_) {
    RECT client = {};
    GetClientRect(window_, &client);
    // Clamped while still signed: a negative size would turn into a huge unsigned one.
    width = uint32_t(std::max<LONG>(client.right - client.left, 0));
    height = uint32_t(std::max<LONG>(client.bottom - client.top, 0));
  } else if (!testWindowSet_) {
    width = guestWidth_, height = guestHeight_;
  }
  // A minimised window has an empty client area; 1x1 keeps texture creation valid and the stored
  // size equal to the real one.
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  // With a display answer injected, the HDR wish follows it without a
  // swap chain too.
  const bool wanted = HdrEnabled && out_.display.hdr;
  // Compares the wish, not out_.hdr10. If HDR10 was wanted but refused, the two differ, and
  // comparing the result would resize the chain on every frame.
  if (out_.configured && width == windowWidth_ && height == windowHeight_ && wanted == out_.hdrWanted) return;
  // Frames in flight may still use the old buffers (none before the first
  // configuration).
  if (out_.configured) {
    Submit(true);
    for (const FrameSlot& slot : slots_)
      if (slot.fenceValue) WaitFenceValue(slot.fenceValue);
  }
  out_.configured = true;
  out_.hdrWanted = wanted;
  out_.hdr10 = false;
  windowWidth_ = width;
  windowHeight_ = height;
  if (!swapChain_) {
    // Offscreen back buffers stand in for the swap chain's, in its formats.
    const uint32_t format = wanted ? DXGI_FORMAT_R10G10B10A2_UNORM : DXGI_FORMAT_B8G8R8A8_UNORM;
    bool made = true;
    for (uint32_t i = 0; i < 3; ++i) {
      OutputTexture& buffer = out_.offscreen[i];
      // The replaced texture goes to the slot's deferred list rather than being released on the
      // spot.
      if (buffer.resource) Slot().deferred.push_back(buffer.resource);
      // The call stands left of the && so that all three buffers are attempted even after one has
      // failed.
      made = EnsureOutputTexture(buffer, width, height, format, rtv::BackBuffer + i, true, nullptr) && made;
      buffer.state = D3D12_RESOURCE_STATE_RENDER_TARGET;
    }
    out_.offscreenIndex = 0;
    out_.hdr10 = wanted && made;
    Log(LogInfo, "d3d12: swap chain %ux%u, %s", width, height, out_.hdr10 ? "HDR10" : "SDR");
    return;
  }
  // ResizeBuffers fails while any reference to a back buffer is held.
  for (auto& buffer : chainBuffers_) buffer.Reset();
  // DXGI does not let a resize add or remove the tearing flag, so it must match the one the chain
  // was created with.
  const UINT flags = tearing_ ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING : 0;
  if (wanted) {
    UINT support = 0;
    ComRef<IDXGISwapChain3> chain = swapChain_;
    // Resized first, because the colour space question is answered for the format the chain has at
    // that moment.
    if (SUCCEEDED(chain->ResizeBuffers(3, width, height, DXGI_FORMAT_R10G10B10A2_UNORM, flags)) &&
        SUCCEEDED(chain->CheckColorSpaceSupport(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, &support)) &&
        (support & DXGI_SWAP_CHAIN_COLOR_SPACE_SUPPORT_FLAG_PRESENT))
      out_.hdr10 = SUCCEEDED(chain->SetColorSpace1(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020));
    if (!out_.hdr10) Log(LogError, "d3d12: no HDR10 swap chain, staying with SDR");
  }
  // Also the way back from a failed HDR10 attempt: the format may already be 10-bit, so both
  // format and colour space are set again.
  if (!out_.hdr10) {
    swapChain_->ResizeBuffers(3, width, height, DXGI_FORMAT_B8G8R8A8_UNORM, flags);
    swapChain_->SetColorSpace1(DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  }
  AcquireBackBuffers();
  Log(LogInfo, "d3d12: swap chain %ux%u, %s", width, height, out_.hdr10 ? "HDR10" : "SDR");
}

// Hands out a pointer to the tracked state, so that Transition updates the record of this very
// buffer. With a swap chain DXGI chooses the index; offscreen, Present steps it itself.
ID3D12Resource* D3D12Backend::BackBuffer(uint32_t& index, uint32_t*& state) {
  if (swapChain_) {
    index = swapChain_->GetCurrentBackBufferIndex() % 3;
    state = &chainStates_[index];
    return chainBuffers_[index].Get();
  }
  index = out_.offscreenIndex;
  state = &out_.offscreen[index].state;
  return out_.offscreen[index].resource.Get();
}

void D3D12Backend::RenderOverlay() {
  if (!overlayReady_) return;
  // Held from the new frame to the recorded draw data, since ImGui's context is shared state that
  // other UI code must not touch in between.
  std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
  ImGui_ImplDX12_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  if (CurrentTitle.on_overlay_frame) CurrentTitle.on_overlay_frame(out_.overlayRate);
  ImGui::Render();
  ID3D12DescriptorHeap* heaps[1] = {fontHeap_.Get()};
  // Replaces the descriptor heaps the backend had set; Present calls ResetBindings afterwards for
  // that reason.
  list_->SetDescriptorHeaps(1, heaps);
  ImGui_ImplDX12_RenderDrawData(ImGui::GetDrawData(), list_.Get());
}

void D3D12Backend::KeepStatistics(int64_t swapStart) {
  const int64_t now = NowNs();
  // The first call has nothing to measure from and so counts as a frame of 0 ms.
  if (!out_.lastPresent) out_.lastPresent = now;
  const double frameMs = double(now - out_.lastPresent) / 1e6;
  out_.lastPresent = now;
  const d3d12::FrameVerdict v = d3d12::AddFrame(out_.window, frameMs, frameNumber_.load());
  if (v.windowDone) {
    // Reads and clears the sum in one step, so waits added meanwhile fall into the next window.
    // 1,200,000 us over 600 frames is logged as 2.0 ms a frame.
    const uint64_t waitUs = gpuWaitUs_.exchange(0);
    Log(LogInfo, "frames: %u in 10 s, average %.1f ms, worst %.0f ms, %u late, waiting for the GPU %.1f ms a frame",
        v.frames, v.averageMs, v.worstMs, v.lateFrames, double(waitUs) / 1000.0 / v.frames);
    FlushLog();
  }
  if (v.logHitch) {
    Log(LogInfo,
        "hitch: frame %llu took %.0f ms (swap %.0f) | %u shaders compiled %.0f ms, %u from disk, %u pipelines %.0f ms, "
        "%u given to workers, %u texture uploads (%u new) %.0f ms",
        static_cast<unsigned long long>(frameNumber_.load()), frameMs, ElapsedMs(swapStart), stats_.compiled,
        stats_.compileMs, stats_.fromDisk, stats_.pipelines, stats_.pipelineMs, stats_.jobs, stats_.textureUploads,
        stats_.newTextures, stats_.uploadMs);
  }
  // Cleared every frame, so a hitch line describes the costs of that frame alone.
  stats_ = FrameStats();
}

// Drops the targets with their contents, unlike RescaleTargets. The wait covers all slots, not
// just the current one.
void D3D12Backend::RebuildTargets() {
  Submit(true);
  for (const FrameSlot& slot : slots_)
    if (slot.fenceValue) WaitFenceValue(slot.fenceValue);
  // Targets come back at the new scale when they are next used.
  for (auto& [key, record] : targets_) {
    (record.isDepth ? freeDsvs_ : freeRtvs_).push_back(record.viewIndex);
    Slot().deferred.push_back(record.resource);
    if (record.samplingCopy) Slot().deferred.push_back(record.samplingCopy);
  }
  // Pointers to target records dangle from here on; Present clears the bound targets right after.
  targets_.clear();
}

void D3D12Backend::DumpCaptureEnd(const SurfaceRef& surface) {
  // A zero header stands for "no target", which makes DumpBoundTargets write out the one it last
  // saw.
  DumpBoundTargets(0, 0);  // the targets the last draws wrote
  if (TargetRecord* shown = FindTarget(surface, false))
    DumpTarget({shown->resource.Get(), &shown->state, shown->format, shown->width, shown->height,
                shown->colourScale},
               "final");
  for (TextureDump& texture : textureDumps_) {
    char name[16];
    std::snprintf(name, sizeof name, "tex_%08X", texture.address);
    // A local is enough: CopyToReadback moves its source to this same state and leaves it there.
    uint32_t state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    DumpTarget({texture.resource.Get(), &state, texture.format, texture.width, texture.height, 1.0f}, name);
  }
  textureDumps_.clear();
  // Set for the output passes that run later in this same Present; Present clears both flags
  // again.
  out_.dumpHdr = out_.hdr10;
  out_.dumpUpscaler = true;
  // Copied before closing, so the log line does not depend on what CloseCapture leaves in
  // capture_.
  const std::string folder = capture_.folder.string();
  CloseCapture(capture_);
  Log(LogVerbose, "d3d12: frame captured to %s", folder.c_str());
}

void D3D12Backend::Present(const SurfaceRef& surface) {
  if (!initialised_) return;
  const int64_t presentStart = PerfEnabled() ? NowNs() : 0;

  // A capture spans one frame: opened at this Present, closed at the next.
  if (capture_.file) {
    DumpCaptureEnd(surface);
  } else if (FrameCaptureRequested.exchange(false) && CaptureEnabled()) {
    // The request is taken off even if captures are disabled. One made while a capture is open
    // stays pending until a later Present.
    BeginFrameCapture(capture_);
  }

  CheckDisplay();
  ConfigureOutput();

  TargetRecord* front = EnsureTarget(surface, false);
  if (front) {
    WriteTestFrame(*front);
    // The game may have written the front buffer with the CPU; those pixels must reach the target
    // before it is shown.
    if (TextureChanged(*front)) UploadCpuPixels(*front, surface);
    if (front->colourScale != 1.0f && extension_) extension_->ScaledTarget(this, *front);
  }

  LutTexture();  // the gamma table, uploaded again when the ramp changed
  uint32_t index = 0, *state = nullptr;
  ID3D12Resource* buffer = BackBuffer(index, state);
  if (buffer) {
    Transition(buffer, *state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    const D3D12_CPU_DESCRIPTOR_HANDLE view = RenderTargetView(rtv::BackBuffer + index);
    const float black[4] = {0, 0, 0, 1};
    // Whatever the image does not cover stays black, and so does the whole screen when there is no
    // front target.
    list_->ClearRenderTargetView(view, black, 0, nullptr);
    if (out_.hdr10) {
      HdrOutput(front, buffer, *state, index);
    } else {
      list_->OMSetRenderTargets(1, &view, FALSE, nullptr);
      // The list now draws to the back buffer, so the game's targets must not be taken as still
      // bound.
      SetBoundTargets(nullptr, nullptr);
      if (front) UpscaleAndCompose(front, view);
      RenderOverlay();
    }
    // The output passes changed the list's state behind the binding cache; without this, the next
    // draw could skip bindings it needs.
    ResetBindings();
    if (readablePresents_ || !swapChain_) CopyPresented(buffer, *state);
    Transition(buffer, *state, D3D12_RESOURCE_STATE_PRESENT);
  }
  // The captured frame's output dumps were this frame's to take: a frame
  // that did not upscale leaves none for a later one.
  out_.dumpHdr = out_.dumpUpscaler = false;
  // Submits before the swap chain presents. Slot() means the next frame's slot from here on.
  AdvanceFrame();

  const int64_t swapStart = NowNs();
  if (swapChain_) {
    const bool vsync = GetSettings().vsync;
    // DXGI accepts the tearing flag only with sync interval 0, so it is never passed together with
    // vsync.
    swapChain_->Present(vsync ? 1 : 0, vsync ? 0 : (tearing_ ? DXGI_PRESENT_ALLOW_TEARING : 0));
  } else {
    out_.offscreenIndex = (out_.offscreenIndex + 1) % 3;
  }
  Perf().swap += ElapsedMs(swapStart);
  KeepStatistics(swapStart);
  frameNumber_.fetch_add(1);
  ++frameCounter_;

  FrameSlot& slot = Slot();
  // The GPU may still be running this slot's earlier commands. Retiring its resources or reopening
  // its list before the fence passes would pull memory from under them.
  if (slot.fenceValue && fence_->GetCompletedValue() < slot.fenceValue) {
    const int64_t start = NowNs();
    WaitFenceValue(slot.fenceValue);
    Perf().presentWait += ElapsedMs(start);
  }
  RetireSlot(slot);
  ReopenCommandList(slot);
  // A reopened list has no render targets set, so the remembered output is forgotten too.
  output_ = OutputBinding();
  RetireFrames();
  EvictTextures();
  ForgetPackImages();

  const int64_t now = NowNs();
  if (!out_.overlayStart) out_.overlayStart = now;
  ++out_.overlayFrames;
  // Averaged over at least half a second to keep the figure steady: 30 frames in 500,000,000 ns
  // give 60.0.
  if (now - out_.overlayStart >= 500000000) {
    out_.overlayRate = double(out_.overlayFrames) / (double(now - out_.overlayStart) / 1e9);
    out_.overlayFrames = 0;
    out_.overlayStart = now;
  }

  // With an upscaler the render scale follows the window.
  const float plain = pinnedScale_ > 0 ? pinnedScale_ : GetRenderScale(guestHeight_);
  const d3d12::OutputRect output = d3d12::ComputeOutputRect(windowWidth_, windowHeight_, IsWidescreen());
  const float scale = d3d12::FrameRenderScale(plain, UpscalerMode, xess_.off, UpscalePreset, windowHeight_, output,
                                              guestWidth_, guestHeight_);
  const bool asked = extension_ && extension_->TargetsChanged();
  // The tolerance keeps float rounding from rebuilding the targets. This stands after
  // ReopenCommandList because both branches need an open list.
  if (asked || std::fabs(scale - renderScale_) > 1e-4f) {
    // An extension that asks starts every target afresh; a new scale keeps
    // what the targets hold.
    if (asked)
      RebuildTargets();
    else
      RescaleTargets(scale);
    // Changed only now, so renderScale_ still holds the old scale while RescaleTargets runs with
    // the new one.
    renderScale_ = scale;
    if (extension_) extension_->Attach(this);
    SetBoundTargets(nullptr, nullptr);
  }
  if (presentStart) Perf().present += ElapsedMs(presentStart);

  if (readablePresents_ && buffer) {
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    if (PresentedPixels(pixels, width, height) && width && height) {
      // The frame number has already moved on, so it is one above that in a hitch line for the
      // same frame. For a 4x2 image the indices are 6, 4 and 2.
      Log(LogInfo, "d3d12: test switch: present %llu, %ux%u, middle %08X, left edge %08X, top edge %08X",
          static_cast<unsigned long long>(frameNumber_.load()), width, height,
          pixels[size_t(height / 2) * width + width / 2], pixels[size_t(height / 2) * width], pixels[width / 2]);
    }
  }
}

}  // namespace gpu
