// Frames per second of the Direct3D 11 renderer's clear-and-present and of
// the sample title's scene, and the cost of one draw with warm caches, each
// beside the Vulkan renderer's on the same window in the same run; and a
// read-back of a 1280 x 720 target into guest memory beside a memcpy of its
// bytes (scripts/bench.sh, under Wine).
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h
#include "gpu/d3d11/d3d11_backend.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "gpu/d3d11/tests/draw_fixture.h"
#include "gpu/graphics_settings.h"
#include "kernel/memory.h"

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

// Milliseconds of one read-back of a drawn 1280 x 720 target into guest
// memory, and of a memcpy of the same bytes, each the mean of kReadBacks.
constexpr int kReadBacks = 30;

void ReadBackBeside(double& readBack, double& copy) {
  readBack = copy = 0;
  gpu::D3D11Backend backend;
  if (!backend.Init(640, 480)) return;
  gpu::SurfaceRef target;
  target.header = 0x80010000;
  target.data = 0x1000000;
  target.format = 0x12 << 8;
  target.size = 1279 | (719 << 12) | (79u << 24);
  // The renderer sizes a target by its header in guest memory.
  const uint32_t header[5] = {0x00050001, target.data, 0, target.format, target.size};
  d3d11test::WriteGuest(target.header, header, sizeof header);
  const uint32_t address = kernel::PhysicalToVirtual(target.data);
  const uint32_t bytes = gpu::RowPitch(1280) * 720;
  static gpu::DrawState state;
  state.target = target;
  state.viewport = {0, 0, 1280, 720, 0, 1};
  constexpr uint32_t all = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  std::vector<uint8_t> from(bytes, 0x5A);
  for (int i = 0; i < kReadBacks + 2; ++i) {
    backend.Clear(state, 0, nullptr, all, 0xFF000000u | uint32_t(i), 0, 0);
    backend.WaitIdle();
    const auto start = std::chrono::steady_clock::now();
    backend.ReadBack(address, bytes);
    const auto middle = std::chrono::steady_clock::now();
    std::memcpy(kernel::GuestBase + address, from.data(), bytes);
    const auto end = std::chrono::steady_clock::now();
    if (i < 2) continue;  // warm: staging textures, the first map
    readBack += std::chrono::duration<double, std::milli>(middle - start).count() / kReadBacks;
    copy += std::chrono::duration<double, std::milli>(end - middle).count() / kReadBacks;
  }
}

// The sample title's scene through the backend: a render-to-texture
// triangle, a quad of vertex colours, textured quads (two swizzled textures
// and the rendered target) and a row of 30 points, then a present.
constexpr uint32_t kOffscreen = 0x700000;  // 128 x 128 X8R8G8B8
constexpr uint32_t kOffscreenHeader = 0x80620000;

void PutScene() {
  using d3d11test::Vertex;
  std::vector<Vertex> v = {{64, 8, 0.5f, 1, 0xFF20E020, 0, 0}, {120, 120, 0.5f, 1, 0xFF20E020, 0, 0},
                           {8, 120, 0.5f, 1, 0xFFE0E020, 0, 0}};
  auto quad = [&](float x1, float y1, float x2, float y2, uint32_t c) {
    v.insert(v.end(), {{x1, y1, 0.5f, 1, c, 0, 0}, {x2, y1, 0.5f, 1, c, 1, 0}, {x2, y2, 0.5f, 1, c, 1, 1},
                       {x1, y2, 0.5f, 1, c, 0, 1}});
  };
  quad(20, 20, 300, 220, 0xFFFF0000);
  quad(340, 20, 620, 220, 0xFFFFFF80);
  quad(20, 250, 160, 390, 0xFFFFFFFF);
  quad(500, 250, 620, 370, 0xFFFFFFFF);
  for (int i = 0; i < 30; ++i) v.push_back({30.0f + 20 * i, 430, 0.5f, 1, 0xFFFFFFFF, 0, 0});
  d3d11test::PutVertices(v.data(), v.size());
  const uint32_t checker[4] = {0xFFFFFFFF, 0xFFE02020, 0xFFE02020, 0xFFFFFFFF};
  d3d11test::PutTexture(d3d11test::kSwizzled2x2, 0, checker, sizeof checker);
  // The offscreen target as a linear 128 x 128 texture.
  const uint32_t header[5] = {0x00040001, kOffscreen, 0, 0x29 | (0x1E << 8) | (1 << 16),
                              127 | (127 << 12) | (31u << 24)};
  d3d11test::WriteGuest(kOffscreenHeader, header, sizeof header);
}

void DrawScene(gpu::Backend& backend) {
  constexpr uint32_t all = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  gpu::DrawState& offscreen = d3d11test::State(false);
  offscreen.target.header = kOffscreenHeader;
  offscreen.target.data = kOffscreen;
  offscreen.target.format = 0x1E << 8;
  offscreen.target.size = 127 | (127 << 12);
  offscreen.viewport = {0, 0, 128, 128, 0, 1};
  backend.Clear(offscreen, 0, nullptr, all, 0xFF101040, 0, 0);
  backend.Draw(offscreen, 5, 0, 3, nullptr);
  backend.Clear(d3d11test::State(false), 0, nullptr, all, 0xFF303030, 0, 0);
  backend.Draw(d3d11test::State(false), 8, 3, 4, nullptr);
  backend.Draw(d3d11test::State(true), 8, 7, 4, nullptr);
  backend.Draw(d3d11test::State(true), 8, 11, 4, nullptr);
  gpu::DrawState& sampled = d3d11test::State(true);
  sampled.textures[0] = kOffscreenHeader;
  backend.Draw(sampled, 8, 15, 4, nullptr);
  backend.Draw(d3d11test::State(false), 1, 19, 30, nullptr);
  backend.Present(d3d11test::Front());
}

double SceneFramesPerSecond(gpu::Backend& backend) {
  if (!backend.Init(640, 480)) return 0;
  PutScene();
  for (int frame = 0; frame < 10; ++frame) DrawScene(backend);  // shaders, states and textures made
  backend.WaitIdle();
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < kFrames; ++frame) {
    Pump();
    DrawScene(backend);
  }
  backend.WaitIdle();
  return kFrames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Microseconds per draw of a small textured quad whose shaders, states,
// samplers and texture are all cached: 20 frames of 500 draws.
double MicrosecondsPerDraw(gpu::Backend& backend) {
  if (!backend.Init(640, 480)) return 0;
  d3d11test::PutQuad(32, 32);
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  d3d11test::PutTexture(d3d11test::kSwizzled2x2, 0, texels, sizeof texels);
  backend.Draw(d3d11test::State(true), 8, 0, 4, nullptr);
  backend.Present(d3d11test::Front());
  backend.WaitIdle();
  constexpr int kDraws = 500, kDrawFrames = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < kDrawFrames; ++frame) {
    for (int i = 0; i < kDraws; ++i) backend.Draw(d3d11test::State(true), 8, 0, 4, nullptr);
    backend.Present(d3d11test::Front());
  }
  backend.WaitIdle();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
         (kDraws * kDrawFrames);
}

// A figure of each renderer, each on a renderer of its own.
std::pair<double, double> OnBoth(double (*run)(gpu::Backend&)) {
  std::pair<double, double> figures;
  {
    gpu::D3D11Backend backend;
    figures.first = run(backend);
  }
  {
    gpu::VulkanBackend backend;
    figures.second = run(backend);
  }
  return figures;
}

}  // namespace

int main() {
  MainWindowHandle = MakeWindow();
  StartDearImGui(MainWindowHandle);
  Pump();
  GetSettings().vsync = false;
  if (!kernel::ReserveGuestSpace()) return 1;
  gpu::AsyncShaders = false;  // the Vulkan renderer draws every frame whole too
  const auto [clear, clearVulkan] = OnBoth(FramesPerSecond);
  const auto [scene, sceneVulkan] = OnBoth(SceneFramesPerSecond);
  const auto [draw, drawVulkan] = OnBoth(MicrosecondsPerDraw);
  std::printf("d3d11_clear_present: %.1f frames/s\n", clear);
  std::printf("d3d11_reference_vulkan_clear_present: %.1f frames/s\n", clearVulkan);
  std::printf("d3d11_scene: %.1f frames/s\n", scene);
  std::printf("d3d11_reference_vulkan_scene: %.1f frames/s\n", sceneVulkan);
  std::printf("d3d11_draw_warm: %.2f us/draw\n", draw);
  std::printf("d3d11_reference_vulkan_draw_warm: %.2f us/draw\n", drawVulkan);
  double readBack = 0, copy = 0;
  ReadBackBeside(readBack, copy);
  std::printf("d3d11_readback_1280x720: %.3f ms\n", readBack);
  std::printf("d3d11_reference_memcpy_1280x720: %.3f ms\n", copy);
  return 0;
}
