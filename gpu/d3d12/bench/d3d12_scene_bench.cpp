// Frames per second of a scene like the sample's (a clear, a shaded quad and
// textured quads in a grid) on each of the three renderers in one run, on one
// window: Direct3D 12 (Wine's own d3d12 under Wine), Vulkan and Direct3D 11.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/backend.h"
#include "gpu/graphics_settings.h"
#include "gpu/vertex_input.h"
#include "host/dear_imgui.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/memory.h"

namespace {

// Headers are written at the address given here, while the data addresses are physical and go
// through PhysicalToVirtual before a write.
constexpr uint32_t VertexHeader = 0x80600000, VertexData = 0x00601000;
constexpr uint32_t TextureHeader = 0x80610000, TextureData = 0x00611000;
constexpr int Quads = 24;
constexpr int Frames = 200;

// The order must match the vertex format main sets: position with rhw, diffuse, one texture
// coordinate. Its size, 28 bytes, is the stream's stride.
struct Vertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};

// Needs the guest space reserved, which is why main does that before PutScene.
void Put(uint32_t address, const void* bytes, size_t size) { std::memcpy(kernel::GuestBase + address, bytes, size); }

void PutScene() {
  std::vector<Vertex> vertices;
  for (int i = 0; i < Quads; ++i) {
    // Six columns by four rows, all inside 640 x 480: the last quad, 23, starts at (535, 355) and
    // ends at (630, 460).
    const float x = float(i % 6) * 105 + 10, y = float(i / 6) * 115 + 10;
    // Even for i = 23 the product fits in 24 bits, so alpha stays 0xFF.
    const uint32_t c = 0xFF000000u | uint32_t(i * 0x0A0B0C);
    vertices.insert(vertices.end(), {{x, y, 0.5f, 1, 0xFFFF0000, 0, 0}, {x + 95, y, 0.5f, 1, c, 1, 0},
                                     {x + 95, y + 105, 0.5f, 1, 0xFFFFFFFF, 1, 1}, {x, y + 105, 0.5f, 1, c, 0, 1}});
  }
  const uint32_t header[2] = {1, VertexData};
  Put(VertexHeader, header, sizeof header);
  Put(kernel::PhysicalToVirtual(VertexData), vertices.data(), vertices.size() * sizeof(Vertex));
  // An 8x8 swizzled A8R8G8B8 checker.
  uint32_t texels[64];
  for (int i = 0; i < 64; ++i) texels[i] = (i ^ (i >> 3)) & 1 ? 0xFFFF0000u : 0xFFFFFF00u;
  const uint32_t texture[5] = {0x00040001, TextureData, 0, 0x29 | (0x06 << 8) | (1 << 16) | (3 << 20) | (3 << 24), 0};
  Put(TextureHeader, texture, sizeof texture);
  Put(kernel::PhysicalToVirtual(TextureData), texels, sizeof texels);
}

void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// Frames per second of the scene on one renderer; 0 when it does not start.
double SceneRate(uint32_t kind, gpu::DrawState& state) {
  // The renderer is destroyed on return, so the next one has the window to itself.
  auto backend = gpu::CreateBackend(kind);
  if (!backend->Init(640, 480)) return 0;
  const uint32_t flags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
  auto frame = [&](int n) {
    // Frame 0 has no predecessor, and n - 1 would wrap to a huge frame number.
    if (n > 0) backend->WaitFrameSlot(uint32_t(n - 1));
    backend->Clear(state, 0, nullptr, flags, 0xFF303030u, 0, 0);
    for (int i = 0; i < Quads; ++i) {
      // Textured and plain quads alternate, so the stage states and the texture change from each
      // draw to the next.
      const bool textured = i % 2 == 0;
      uint32_t* stage = state.stageStates[0];
      stage[12] = textured ? 4 : 2;  // modulate, or select the diffuse colour
      stage[14] = textured ? 2 : 0;
      stage[15] = 0;
      stage[16] = 2;
      stage[18] = 0;
      state.textures[0] = textured ? TextureHeader : 0;
      // Each quad has four vertices of its own in the one stream; quad 5 starts at vertex 20.
      backend->Draw(state, gpu::PrimitiveQuadList, 4 * i, 4, nullptr);
    }
    backend->Present(state.target);
    Pump();
  };
  // Ten frames run before the clock starts, so that first-use work such as making shaders is not
  // measured. The timed loop goes on at 10 to keep the frame numbers consecutive for
  // WaitFrameSlot.
  for (int i = 0; i < 10; ++i) frame(i);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 10; i < 10 + Frames; ++i) frame(i);
  // Without this the clock would stop while submitted frames are still being drawn.
  backend->WaitIdle();
  return Frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  WNDCLASSW type = {};
  type.lpfnWndProc = DefWindowProcW;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"VarnixSceneBench";
  RegisterClassW(&type);
  HWND window = CreateWindowExW(0, type.lpszClassName, L"Scene bench", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480,
                                nullptr, nullptr, type.hInstance, nullptr);
  MainWindowHandle = window;
  StartDearImGui(window);
  // With vertical sync the display's refresh rate would cap the result. Shaders are made
  // synchronously so that the warm-up frames really finish them.
  GetSettings().vsync = false;
  gpu::AsyncShaders = false;
  Pump();
  if (!kernel::ReserveGuestSpace()) {
    std::printf("d3d12_scene_bench: no guest space\n");
    return 1;
  }
  PutScene();
  auto* state = new gpu::DrawState();
  state->target.header = 0x80010000;
  state->target.data = 0x100000;
  state->target.format = 0x12 << 8;
  // Width and height are stored less one, the height from bit 12 up.
  state->target.size = 639 | (479u << 12);
  const uint32_t surface[5] = {0x50001, state->target.data, 0, state->target.format, state->target.size};
  Put(state->target.header, surface, sizeof surface);
  state->viewport = {0, 0, 640, 480, 0, 1};
  // The largest 24-bit depth value, 2^24 - 1.
  state->depthScale = 16777215.0f;
  state->vertexShaderHandle = 0x004 | 0x040 | 0x100;  // XYZRHW, diffuse, one texture coordinate
  state->streams[0] = {VertexHeader, sizeof(Vertex)};
  gpu::MarkRegisterWrite(*state, 0x358, 0x01010101);
  // Operation 1 is disable, for colour and alpha, so the texture stages end after stage 0.
  state->stageStates[1][12] = state->stageStates[1][16] = 1;
  // All three share one state; each draw sets the stage 0 values it varies, so none depends on
  // what the renderer before left there. One that cannot start is printed as 0.0 and the others
  // still run.
  const double d3d12 = SceneRate(1, *state);
  const double vulkan = SceneRate(2, *state);
  const double d3d11 = SceneRate(0, *state);
  std::printf("d3d12_scene_frames: %.1f frames/s\n", d3d12);
  std::printf("d3d12_scene_reference_vulkan: %.1f frames/s\n", vulkan);
  std::printf("d3d12_scene_reference_d3d11: %.1f frames/s\n", d3d11);
  return 0;
}
