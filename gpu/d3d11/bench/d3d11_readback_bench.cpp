// Milliseconds of one read-back of a drawn 1280 x 720 target into guest
// memory by the Direct3D 11 renderer, beside a memcpy of the same bytes in
// the same run (scripts/bench.sh, under Wine). The target is at the render
// scale of the bench's window, so a scale above 1 includes drawing it down.
#include "gpu/d3d11/d3d11_backend.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/memory.h"

namespace {

constexpr int kReadBacks = 30;

}  // namespace

int main() {
  // A plain window of the system's static class: the renderer needs only its client area.
  MainWindowHandle = CreateWindowExW(0, L"STATIC", L"Direct3D 11 read-back bench", WS_POPUP | WS_VISIBLE, 0, 0, 1280,
                                     720, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  StartDearImGui(MainWindowHandle);
  GetSettings().vsync = false;
  gpu::D3D11Backend backend;
  if (!kernel::ReserveGuestSpace() || !backend.Init(1280, 720)) {
    std::printf("d3d11_readback_1280x720: 0 ms\n");
    return 1;
  }
  gpu::SurfaceRef target;
  target.header = 0x80010000;
  target.data = 0x1000000;
  target.format = 0x12 << 8;
  target.size = 1279 | (719 << 12);
  const uint32_t address = kernel::PhysicalToVirtual(target.data);
  const uint32_t bytes = gpu::RowPitch(1280) * 720;
  static gpu::DrawState state;
  state.target = target;
  state.viewport = {0, 0, 1280, 720, 0, 1};
  constexpr uint32_t all = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  const std::vector<uint8_t> pixels(bytes, 0x5A);
  double readBack = 0, copy = 0;
  for (int i = 0; i < kReadBacks + 2; ++i) {
    backend.Clear(state, 0, nullptr, all, 0xFF000000u | uint32_t(i), 0, 0);
    backend.WaitIdle();
    const auto start = std::chrono::steady_clock::now();
    backend.ReadBack(address, bytes);
    const auto middle = std::chrono::steady_clock::now();
    std::memcpy(kernel::GuestBase + address, pixels.data(), bytes);
    const auto end = std::chrono::steady_clock::now();
    if (i < 2) continue;  // warm: the first staging textures and maps
    readBack += std::chrono::duration<double, std::milli>(middle - start).count() / kReadBacks;
    copy += std::chrono::duration<double, std::milli>(end - middle).count() / kReadBacks;
  }
  std::printf("d3d11_readback_1280x720: %.3f ms\n", readBack);
  std::printf("d3d11_reference_memcpy_1280x720: %.3f ms\n", copy);
  return 0;
}
