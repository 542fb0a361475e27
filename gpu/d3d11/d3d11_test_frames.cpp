// The frames test switch of a whole-program run: with VARNIX_D3D11_TEST
// "readback", VARNIX_D3D11_FRAMES names a folder into which every present
// writes its whole picture, "present-<n>.bgra": the width and the height as
// two 32-bit words, then the B8G8R8A8 rows. Nothing else reads the variable.
#include "gpu/d3d11/d3d11_backend.h"  // first: windows.h, then our DrawState

#include <cstdio>
#include <cstdlib>
#include <string>

namespace gpu {

void D3D11Backend::WriteTestFrame(const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height) {
  const char* folder = std::getenv("VARNIX_D3D11_FRAMES");
  if (!folder) return;
  const std::string path = std::string(folder) + "\\present-" + std::to_string(presentCount_) + ".bgra";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    const uint32_t size[2] = {width, height};
    std::fwrite(size, 4, 2, file);
    std::fwrite(pixels.data(), 4, pixels.size(), file);
    std::fclose(file);
  }
}

}  // namespace gpu
