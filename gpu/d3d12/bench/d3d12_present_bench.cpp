// The cost of a Present with FSR 1 beside a plain one at the same output
// size (1280 x 960 from a 640 x 480 guest), offscreen on the test d3d12.dll.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <chrono>
#include <cstdio>
#include <memory>

#include "gpu/graphics_settings.h"
#include "gpu/tests/fake_guest.h"
#include "host/tests/temp_folder.h"

namespace {

constexpr int Frames = 40;

// Milliseconds a Present takes, on average, with the upscaler mode given.
double PresentMs(int32_t mode, const std::filesystem::path& cache) {
  gpu::test::FakeGuest guest;
  gpu::SurfaceRef front;
  front.header = gpu::test::Virtual;
  front.data = 0x1000;
  front.format = 0x12 << 8;
  front.size = 639 | (479 << 12) | ((640 * 4 / 64 - 1) << 24);
  guest.Header(front.header, gpu::test::SurfaceCommon, front.data, front.format, front.size);
  auto backend = std::make_unique<gpu::D3D12Backend>();
  backend->StartWithoutWindow();
  backend->SetShaderCacheFolder(cache);
  backend->SetAsyncShaders(0);
  backend->SetWindowSize(1280, 960);
  if (!backend->Init(640, 480)) return -1;
  backend->SetRenderScale(1.0f);
  gpu::UpscalerMode = mode;
  gpu::DrawState state;
  state.target = front;
  const uint32_t colours = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  // Warm up: shaders, pipelines, the render scale the upscaler asks for.
  for (int i = 0; i < 4; ++i) {
    backend->Clear(state, 0, nullptr, colours, 0xFF808080u + i, 0, 0);
    backend->Present(front);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Frames; ++i) {
    backend->Clear(state, 0, nullptr, colours, 0xFF808080u + i, 0, 0);
    backend->Present(front);
  }
  backend->WaitIdle();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  gpu::UpscalerMode = 0;
  return ms / Frames;
}

}  // namespace

int main() {
  TempFolder temp("d3d12-present-bench");
  const double plain = PresentMs(0, temp.path());
  const double fsr = PresentMs(1, temp.path());
  if (plain < 0 || fsr < 0) {
    std::printf("d3d12: no device\n");
    return 0;
  }
  std::printf("d3d12_present_fsr1_1280x960: %.2f ms\n", fsr);
  std::printf("d3d12_present_fsr1_1280x960_reference_plain: %.2f ms\n", plain);
  return 0;
}
