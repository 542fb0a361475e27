// Any bytes as a file of the shader cache folder: the container check must
// neither read outside the bytes nor accept a container whose chunk table
// points outside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/d3d12/shader_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's length, so that any read past it is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  if (gpu::ValidShaderContainer(copy, size)) {
    uint32_t chunks = 0;
    std::memcpy(&chunks, copy + 28, 4);
    for (uint32_t i = 0; i < chunks; ++i) {
      uint32_t offset = 0, length = 0;
      std::memcpy(&offset, copy + 32 + 4 * size_t(i), 4);
      std::memcpy(&length, copy + offset + 4, 4);
      if (uint64_t(offset) + 8 + length > size) std::abort();
    }
  }
  std::free(copy);
  return 0;
}
