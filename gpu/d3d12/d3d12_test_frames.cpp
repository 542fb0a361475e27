// Test switches of the draw path. VARNIX_D3D12_TEST=offscreen starts the
// renderer without a swap chain (a d3d12 whose dxgi makes none still
// draws); VARNIX_D3D12_FRAMES then names a folder into which every present
// writes the front target at guest size, "present-<n>.bgra": the width and
// the height as two 32-bit words, then the B8G8R8A8 rows.
#include "gpu/d3d12/d3d12_backend.h"  // first: see d3d12_api.h

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace gpu {

bool D3D12Backend::OffscreenTestSwitch() {
  const char* test = std::getenv("VARNIX_D3D12_TEST");
  return test && std::strstr(test, "offscreen");
}

void D3D12Backend::WriteTestFrame(TargetRecord& front) {
  static const char* const folder = std::getenv("VARNIX_D3D12_FRAMES");
  if (!folder || front.isDepth) return;
  ComRef<ID3D12Resource> made;
  ID3D12Resource* source = GuestSizeSource(front, made);
  std::vector<uint8_t> rows;
  if (!source || !MapReadback(source, front.width, front.height, rows)) return;
  const std::string path = std::string(folder) + "\\present-" + std::to_string(frameNumber_.load() + 1) + ".bgra";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    const uint32_t size[2] = {front.width, front.height};
    std::fwrite(size, 4, 2, file);
    std::fwrite(rows.data(), 1, rows.size(), file);
    std::fclose(file);
  }
}

}  // namespace gpu
