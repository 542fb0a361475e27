// Frames per second of the Direct3D 11 renderer's clear-and-present (what
// the sample title's scene is today) beside the Vulkan renderer's on the same
// window in the same run (scripts/bench.sh, under Wine).
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h
#include "gpu/d3d11/d3d11_backend.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"

namespace {

constexpr int kFrames = 300;

HWND MakeWindow() {
  WNDCLASSW type = {};
  type.lpfnWndProc = DefWindowProcW;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"VarnixD3D11Bench";
  RegisterClassW(&type);
  return CreateWindowExW(0, type.lpszClassName, L"Direct3D 11 bench", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480,
                         nullptr, nullptr, type.hInstance, nullptr);
}

void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// Frames per second of kFrames clears and presents of a 640 x 480 front buffer.
double FramesPerSecond(gpu::Backend& backend) {
  if (!backend.Init(640, 480)) return 0;
  gpu::SurfaceRef front;
  front.header = 0x80010000;
  front.data = 0x100000;
  front.format = 0x12 << 8;
  front.size = 639 | (479 << 12);
  static gpu::DrawState state;
  state.target = front;
  state.viewport = {0, 0, 640, 480, 0, 1};
  constexpr uint32_t all = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  for (int i = 0; i < 10; ++i) {  // warm: chain, targets, pass shaders
    backend.Clear(state, 0, nullptr, all, 0xFF000000u, 0, 0);
    backend.Present(front);
  }
  backend.WaitIdle();
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < kFrames; ++frame) {
    Pump();
    backend.Clear(state, 0, nullptr, all, 0xFF000000u | uint32_t(frame * 0x010203), 0, 0);
    backend.Present(front);
  }
  backend.WaitIdle();
  return kFrames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  MainWindowHandle = MakeWindow();
  StartDearImGui(MainWindowHandle);
  Pump();
  GetSettings().vsync = false;
  double d3d11 = 0, vulkan = 0;
  {
    gpu::D3D11Backend backend;
    d3d11 = FramesPerSecond(backend);
  }
  {
    gpu::VulkanBackend backend;
    vulkan = FramesPerSecond(backend);
  }
  std::printf("d3d11_clear_present: %.1f frames/s\n", d3d11);
  std::printf("d3d11_reference_vulkan_clear_present: %.1f frames/s\n", vulkan);
  return 0;
}
