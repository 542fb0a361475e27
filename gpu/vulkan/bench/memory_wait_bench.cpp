// What the game's graphics and memory calls cost the sound: the longest wait
// of the mixer's hold of guest memory (taken every 10 ms, as each mix pass
// takes it) as a fraction of the 10 ms pass period (goal: at most 0.1), each
// beside its reference. The output keeps only 30-40 ms queued: a wait near a
// pass period is an audible gap.
// - On the Vulkan renderer under Wine (lavapipe): the render thread replays
//   draws that make 12 new pipelines and 6 new 1024 x 1024 textures while
//   another game thread makes 16 and 32 MB contiguous allocations.
// - A thread holding guest memory for 40 ms every 60 ms while another frees
//   a pool block every millisecond, beside the same holds without the frees.
// - An 8 MB section loaded on fresh pages, beside the load's own time.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "kernel/xbe.h"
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

// The mixer's longest wait over rounds of a 40 ms hold every 60 ms, with a
// pool block freed every millisecond meanwhile or not.
double LongHoldRun(bool frees) {
  support::MemoryHoldProbe mixer(kVertexHeader);
  std::atomic<bool> done{false};
  std::thread freeing([&] {
    while (frees && !done.load()) {
      kernel::FreePool(kernel::AllocatePool(64, 16));
      Sleep(1);
    }
  });
  for (int round = 0; round < 10; ++round) {
    {
      const kernel::GuestMemoryGuard long_hold;
      Sleep(40);
    }
    Sleep(20);
  }
  done.store(true);
  freeing.join();
  mixer.Stop();
  return mixer.LongestWaitMs();
}

// Loads of an 8 MB section (6 MB of it raw data) on fresh pages through the
// XeLoadSection export, as the game calls it. The mixer's longest wait in
// ms; `load_ms` gets the longest load.
double SectionLoadRun(double& load_ms) {
  constexpr uint32_t kSection = 0x38000000, kSize = 8u << 20, kRawSize = 6u << 20, kRawAddress = 0x1000;
  constexpr uint32_t kXeLoadSection = 327, kXeUnloadSection = 328;
  kernel::XbeImage image;
  image.bytes.assign(kRawAddress + kRawSize, 0x5A);
  kernel::CurrentXbe = &image;
  const uint32_t stack = kernel::AllocatePool(0x1000, 16), header = kernel::AllocatePool(56, 16);
  const uint32_t fields[6] = {0, kSection, kSize, kRawAddress, kRawSize, 0};
  Put(header, fields, sizeof fields);
  const auto call = [&](uint32_t ordinal) {
    X86Context ctx{};
    ctx.esp = stack + 0x1000 - 16;
    kernel::WriteGuest32(ctx.esp, header);
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, 0);  // the return address
    kernel::ExportThunk(ordinal)(ctx, kernel::GuestBase);
  };
  support::MemoryHoldProbe mixer(kVertexHeader);
  load_ms = 0;
  for (int load = 0; load < 3; ++load) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    call(kXeLoadSection);
    load_ms = std::max(load_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    call(kXeUnloadSection);
    kernel::DecommitGuestRange(kSection, kSize);
  }
  mixer.Stop();
  kernel::CurrentXbe = nullptr;
  kernel::FreePool(header);
  kernel::FreePool(stack);
  return mixer.LongestWaitMs();
}

void PrintKernelFigures() {
  const double with_frees = LongHoldRun(true), without_frees = LongHoldRun(false);
  std::printf("mixer_memory_wait_long_hold_with_frees: %.3f of the 10 ms pass (goal at most 0.1)\n",
              with_frees / kPassMs);
  std::printf("mixer_memory_wait_long_hold_reference_without_frees: %.3f of the 10 ms pass\n",
              without_frees / kPassMs);
  double load_ms = 0;
  const double section = SectionLoadRun(load_ms);
  std::printf("mixer_memory_wait_section_load_8mb: %.3f of the 10 ms pass (goal at most 0.1)\n", section / kPassMs);
  std::printf("mixer_memory_wait_section_load_8mb_reference_load: %.3f ms\n", load_ms);
  std::fflush(stdout);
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
  PrintKernelFigures();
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
