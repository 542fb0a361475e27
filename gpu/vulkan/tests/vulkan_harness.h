#pragma once
// A game window on the bench's display and a VulkanBackend on it, driven
// straight through the backend interface. Every test runs with the Khronos
// validation layer turned on from the Linux side; ctest fails the run on any
// message it prints.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu/vulkan/vulkan_backend.h"
#include "tests/support/log_text.h"

namespace vulkantest {

// The popup window that stands in for the game window (client = window
// size); made once, resized per test.
HWND GameWindow(int width, int height);
void Pump();

// The log file's text since the process started.
int CountOf(const std::string& text, const std::string& needle);

// A surface of the guest at a physical address with a guest size; linear
// A8R8G8B8 unless a format code is given. Its header lies in guest memory
// (once the guest space is reserved), one of 256 at SurfaceHeaders used in
// turn.
constexpr uint32_t SurfaceHeaders = 0x80030000;
gpu::SurfaceRef Surface(uint32_t physical, uint32_t width, uint32_t height, uint32_t format = 0x12);
// A linear A8R8G8B8 640 x 480 surface whose header lies in guest memory at
// `at` (a virtual address), as the game's surfaces have them, with its data
// at a physical address and rows of 2,560 bytes.
gpu::SurfaceRef GuestHeaderSurface(uint32_t at, uint32_t physical);

// A backend initialised for a 640 x 480 guest on a window of this size.
std::unique_ptr<gpu::VulkanBackend> Start(int width, int height);

// The last presented picture, read back after waiting for the GPU.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};
Picture Presented(gpu::VulkanBackend& backend);

// The three 16-byte visibility reports at `reports`: the first two count a
// quarter of the 640 x 480 target (320 x 240 guest pixels), the third 0.
void ExpectQuarterCounted(uint32_t reports);

}  // namespace vulkantest
