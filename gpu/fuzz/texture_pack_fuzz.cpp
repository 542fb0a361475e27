// libFuzzer target: any bytes as a replacement-pack DDS file (then finished as
// a pack image is) and as a pack file name. The input is copied into a buffer
// of its own size, so a read past the file's end shows up under the sanitizer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/texture_pack_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  gpu::texturedumper::Image image;
  if (gpu::texturedumper::ReadDds(file.data(), file.size(), image)) gpu::texturedumper::FinishPackImage(image);
  uint64_t hash = 0;
  gpu::texturedumper::PackFileHash(std::string(file.begin(), file.end()), hash);
  return 0;
}
