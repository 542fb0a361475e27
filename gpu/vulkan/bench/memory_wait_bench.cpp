// What the game's graphics and memory calls cost the sound, on the Vulkan
// renderer under Wine (lavapipe): the longest wait of the mixer's hold of
// guest memory (taken every 10 ms, as each mix pass takes it) over a run in
// which the render thread replays draws that make 12 new pipelines and 6 new
// 1024 x 1024 textures while another game thread makes 16 and 32 MB
// contiguous allocations, as a fraction of the 10 ms pass period (goal: at
// most 0.1). The output keeps only 30-40 ms queued: a wait near a pass
// period is an audible gap.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "gpu/backend.h"
#include "gpu/d3d_device.h"
#include "gpu/draw_state.h"
#include "gpu/graphics_settings.h"
#include "gpu/push_buffer.h"
#include "gpu/threaded.h"
#include "gpu/vulkan/bench/bench_window.h"
#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "tests/support/memory_hold_probe.h"

namespace {

constexpr uint32_t kVulkan = 2;  // the renderer setting's value for Vulkan
constexpr uint32_t kImageBase = 0x00010000, kImageSize = 0x00030000;
constexpr double kPassMs = 10.0;
// Everything the draws read lies in virtual memory, away from the physical
// memory the contiguous blocks take.
constexpr uint32_t kArea = 0x10000000, kAreaSize = 0x02000000;
constexpr uint32_t kHeaders = kArea, kVertexHeader = kArea + 0x1000, kVertexData = kArea + 0x2000;
constexpr uint32_t kTarget = kArea + 0x100000, kTextures = kArea + 0x400000;
constexpr uint32_t kSide = 1024, kTextureBytes = kSide * kSide * 4;

void Put(uint32_t address, const void* bytes, size_t size) { std::memcpy(kernel::GuestBase + address, bytes, size); }

// The guest data of the draws: a 640 x 480 target, a pretransformed quad,
// six swizzled A8R8G8B8 textures of 1024 x 1024 texels, each of its own bytes.
gpu::SurfaceRef PrepareGuestData(uint32_t textures[6]) {
  gpu::SurfaceRef target;
  target.header = kHeaders;
  target.data = kTarget;
  target.format = 0x12 << 8;
  target.size = (640 - 1) | ((480 - 1) << 12) | ((640 * 4 / 64 - 1) << 24);
  const uint32_t surface[5] = {0x50001, kTarget, 0, target.format, target.size};
  Put(target.header, surface, sizeof surface);
  struct Vertex {
    float x, y, z, rhw;
    uint32_t diffuse;
    float u, v;
  };
  const Vertex quad[4] = {{0, 0, 0.5f, 1, 0xFF808080, 0, 0},
                          {640, 0, 0.5f, 1, 0xFF808080, 1, 0},
                          {0, 480, 0.5f, 1, 0xFF808080, 0, 1},
                          {640, 480, 0.5f, 1, 0xFF808080, 1, 1}};
  const uint32_t stream[2] = {0x00000001, kVertexData};
  Put(kVertexHeader, stream, sizeof stream);
  Put(kVertexData, quad, sizeof quad);
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t data = kTextures + i * kTextureBytes;
    std::memset(kernel::GuestBase + data, int(0x20 + 0x10 * i), kTextureBytes);
    const uint32_t format = (0x06 << 8) | (2u << 4) | (1u << 16) | (10u << 20) | (10u << 24);
    const uint32_t header[5] = {0x00040001, data, 0, format, 0};
    textures[i] = kHeaders + 32 * (i + 1);
    Put(textures[i], header, sizeof header);
  }
  return target;
}

// Twelve draws of a quad, each with a colour operation of its own (a new
// pixel shader and pipeline), the first six each sampling a new texture.
void DrawNewPipelinesAndTextures(gpu::Backend& backend, const gpu::SurfaceRef& target, const uint32_t textures[6]) {
  for (uint32_t i = 0; i < 12; ++i) {
    gpu::DrawState state;
    state.target = target;
    state.viewport = {0, 0, 640, 480, 0, 1};
    state.depthScale = 16777215.0f;
    state.vertexShaderHandle = 0x004 | 0x040 | 0x100;  // XYZRHW, diffuse, one texture coordinate
    state.streams[0] = {kVertexHeader, 28};
    gpu::MarkRegisterWrite(state, 0x358, 0x01010101);  // colour write mask
    uint32_t* stage = state.stageStates[0];
    stage[12] = 2 + i;  // the colour operation
    stage[14] = 2;      // the texture
    stage[15] = 0;      // the diffuse colour
    stage[16] = 2;
    stage[18] = 2;
    stage[3] = stage[4] = 1;  // point filtering
    state.stageStates[1][12] = state.stageStates[1][16] = 1;  // disabled
    state.textures[0] = textures[i % 6];
    backend.Draw(state, 6, 0, 4, nullptr);
  }
}

// One run on a new renderer behind the render thread; the mixer's longest
// wait in ms, or a negative value when the renderer did not start.
double Run() {
  std::atomic<bool> done{false};
  double longest = -1;
  kernel::StartHostThread("scene", [&](X86Context&) {
    gpu::CurrentBackend = gpu::MakeThreaded(gpu::CreateBackend(kVulkan), kVulkan);
    if (gpu::CurrentBackend->Init(640, 480)) {
      uint32_t textures[6];
      const gpu::SurfaceRef target = PrepareGuestData(textures);
      support::MemoryHoldProbe mixer(kVertexHeader);
      std::atomic<bool> drawn{false};
      std::thread allocations([&] {
        do {
          for (const uint32_t size : {16u << 20, 32u << 20}) {
            const uint32_t block = kernel::AllocateContiguous(size, 0, 0xFFFFFFFF, 0);
            if (block) kernel::FreeContiguous(block);
            Sleep(5);
          }
        } while (!drawn.load());
      });
      DrawNewPipelinesAndTextures(*gpu::CurrentBackend, target, textures);
      gpu::CurrentBackend->WaitIdle();
      drawn.store(true);
      allocations.join();
      mixer.Stop();
      longest = mixer.LongestWaitMs();
    }
    gpu::PushHooks.backend = nullptr;
    gpu::CurrentBackend.reset();
    done.store(true);
  });
  while (!done.load()) {
    vulkanbench::Pump();
    Sleep(1);
  }
  return longest;
}

}  // namespace

int main() {
  HWND window = vulkanbench::MakeWindow(L"Memory wait bench");
  MainWindowHandle = window;
  StartDearImGui(window);
  GetSettings().renderer = kVulkan;  // the wrapper switches to the setting's renderer otherwise
  GetSettings().vsync = false;
  gpu::AsyncShaders = false;  // the compiles run on the render thread, in the draws
  vulkanbench::Pump();
  if (!kernel::ReserveGuestSpace()) return 1;
  kernel::InitGuestMemory(kImageBase, kImageSize);
  uint32_t area = kArea, size = kAreaSize;
  if (kernel::AllocateVirtual(area, size, kernel::kMemReserve | kernel::kMemCommit, 4) != 0) return 1;
  // The first run zeroes fresh physical pages, the later ones pages used before.
  double longest = 0;
  for (int run = 0; run < 3; ++run) {
    const double wait = Run();
    if (wait < 0) {
      std::printf("memory_wait_bench: the renderer did not start\n");
      return 1;
    }
    longest = std::max(longest, wait);
  }
  std::printf("mixer_memory_wait_longest: %.3f ms\n", longest);
  std::printf("mixer_memory_wait: %.3f of the 10 ms pass (goal at most 0.1)\n", longest / kPassMs);
  std::fflush(stdout);
  std::_Exit(0);
}
