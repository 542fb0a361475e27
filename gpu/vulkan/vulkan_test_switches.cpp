// Test switches for the tests that run the installed program as a player
// would and cannot reach the renderer's hooks from their own process. The
// environment variable VARNIX_VULKAN_TEST names them; nothing else reads it:
//   "readback": every present logs the colours of the picture it showed;
//   "lose":     the process's first device fails its first frame as a lost
//               device would (its restarts are not made to fail again).
// With "readback", VARNIX_VULKAN_FRAMES names a folder into which every
// present also writes its whole picture, "present-<n>.bgra": the width and
// the height as two 32-bit words, then the B8G8R8A8 rows.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/log.h"

namespace gpu {

void VulkanBackend::ReadTestSwitches() {
  const char* value = std::getenv("VARNIX_VULKAN_TEST");
  if (!value) return;
  // Read twice: before the swap chain exists (it must allow the copies) and
  // once the device is whole (the loss hits a frame, not the start-up).
  if (!initialised_) {
    if (std::strstr(value, "readback")) {
      ReadablePresents = true;
      logPresents_ = true;
    }
    return;
  }
  static std::atomic<bool> lostOnce{false};
  if (std::strstr(value, "lose") && !lostOnce.exchange(true)) {
    Log(LogInfo, "vulkan: test switch: this device's first frame fails as a lost device");
    InjectDeviceLoss();
  }
}

void VulkanBackend::LogPresentedPicture() {
  WaitIdle();
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  if (!PresentedPixels(pixels, width, height) || width == 0 || height == 0) {
    Log(LogInfo, "vulkan: test switch: present %llu not readable", (unsigned long long)presentCount_);
    return;
  }
  if (const char* folder = std::getenv("VARNIX_VULKAN_FRAMES")) {
    const std::string path = std::string(folder) + "\\present-" + std::to_string(presentCount_) + ".bgra";
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
      const uint32_t size[2] = {width, height};
      std::fwrite(size, 4, 2, file);
      std::fwrite(pixels.data(), 4, pixels.size(), file);
      std::fclose(file);
    }
  }
  // B8G8R8A8 words: the middle, and the middles of the left and top edges
  // (a bar when the window is wider, or narrower, than the picture).
  Log(LogInfo, "vulkan: test switch: present %llu, %ux%u, middle %08X, left edge %08X, top edge %08X",
      (unsigned long long)presentCount_, width, height, pixels[size_t(height / 2) * width + width / 2],
      pixels[size_t(height / 2) * width], pixels[width / 2]);
}

}  // namespace gpu
