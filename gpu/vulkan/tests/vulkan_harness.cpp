/*
 * Gives the renderer tests a shared popup window, a backend started on it, surface headers laid
 * out in guest memory, and checks on what was presented or counted. Start sizes the window and
 * initialises the backend; the test then draws on surfaces made here and may fetch the picture
 * with Presented, which waits for the GPU first. The window, the log folder and the header counter
 * are static, so they carry over from one test to the next.
 */
#include "gpu/vulkan/tests/vulkan_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>
#include <sstream>

#include "host/dear_imgui.h"
#include "host/log.h"
#include "host/tests/temp_folder.h"
#include "host/window_state.h"
#include "gpu/texture_formats.h"
#include "kernel/memory.h"

namespace vulkantest {

namespace {

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (ForwardToDearImGui(window, message, wparam, lparam)) return 1;
  return DefWindowProcW(window, message, wparam, lparam);
}

TempFolder& LogFolder() {
  static TempFolder folder("vulkan");
  return folder;
}

}  // namespace

HWND GameWindow(int width, int height) {
  // The initialiser runs at the first call, so the log, the window class and Dear ImGui are set up
  // once; later calls just resize the window.
  static HWND window = [] {
    OpenLog(LogFolder().path().string(), "vulkan", false);
    WNDCLASSW type = {};
    type.lpfnWndProc = Procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VarnixVulkanTest";
    RegisterClassW(&type);
    HWND w = CreateWindowExW(0, type.lpszClassName, L"Vulkan test", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr,
                             nullptr, type.hInstance, nullptr);
    MainWindowHandle = w;
    StartDearImGui(w);
    return w;
  }();
  SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  Pump();
  return window;
}

void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int CountOf(const std::string& text, const std::string& needle) { return int(Count(text, needle)); }

gpu::SurfaceRef Surface(uint32_t physical, uint32_t width, uint32_t height, uint32_t format) {
  static uint32_t made = 0;
  gpu::SurfaceRef s;
  // A slot of 32 bytes holds a 20-byte header. The 257th surface takes the first one's slot again
  // and overwrites its header.
  s.header = SurfaceHeaders + (made++ % 256) * 32;
  s.data = physical;
  s.format = format << 8;
  const uint32_t bits = gpu::FindTextureFormat(format).bits ? gpu::FindTextureFormat(format).bits : 32;
  // Width and height less one take 12 bits each; the top byte is the row pitch in 64-byte units
  // less one. 640 pixels of 32 bits are 2,560 bytes, 40 units, stored as 39.
  s.size = (width - 1) | ((height - 1) << 12) | (((width * bits / 8 + 63) / 64 - 1) << 24);
  // The renderers size a target by its header: each surface has one of its own.
  const uint32_t words[5] = {0x50001, s.data, 0, s.format, s.size};
  if (kernel::GuestBase) std::memcpy(kernel::GuestBase + s.header, words, sizeof words);
  return s;
}

gpu::SurfaceRef GuestHeaderSurface(uint32_t at, uint32_t physical) {
  const gpu::SurfaceRef s{at, physical, 0x12 << 8, 639 | (479u << 12) | ((2560 / 64 - 1) << 24)};
  const uint32_t words[5] = {0x40001, s.data, 0, s.format, s.size};
  std::memcpy(kernel::GuestBase + at, words, sizeof words);
  return s;
}

std::unique_ptr<gpu::VulkanBackend> Start(int width, int height) {
  GameWindow(width, height);
  gpu::VulkanBackend::ReadablePresents = true;
  auto backend = std::make_unique<gpu::VulkanBackend>();
  // The guest size stays 640 x 480 whatever the window's size.
  EXPECT_TRUE(backend->Init(640, 480));
  return backend;
}

Picture Presented(gpu::VulkanBackend& backend) {
  backend.WaitIdle();
  Picture p;
  EXPECT_TRUE(backend.PresentedPixels(p.pixels, p.width, p.height));
  return p;
}

void ExpectQuarterCounted(uint32_t reports) {
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t at = reports + 16 * i;
    // The count is the report's third word, with zeros expected on both sides of it. The tolerance
    // is 1% of 76,800, so 768 pixels either way, for the third report too.
    EXPECT_EQ(kernel::ReadGuest32(at + 4), 0u) << i;
    // Host samples scaled back to guest pixels: exact up to the rows and
    // columns a render scale that is not whole cuts.
    EXPECT_NEAR(double(kernel::ReadGuest32(at + 8)), i < 2 ? 320.0 * 240.0 : 0.0, 0.01 * 320 * 240) << i;
    EXPECT_EQ(kernel::ReadGuest32(at + 12), 0u) << i;
  }
}

}  // namespace vulkantest
