// libFuzzer target: any bytes as an XBE. A parsed image's ranges are then
// walked, so that a range the reader accepted but that lies outside the file
// shows up as an out-of-bounds read.
#include <cstddef>
#include <cstdint>

#include "kernel/xbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel::XbeImage image;
  std::string error;
  if (!kernel::ParseXbe(image, std::vector<uint8_t>(data, data + size), error)) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  volatile uint8_t sum = 0;
  for (const kernel::XbeSection& section : image.sections)
    for (uint32_t i = 0; i < section.rawSize; i += 64) sum = sum + image.bytes.at(section.rawAddress + size_t(i));
  if (image.headerSize > image.bytes.size()) __builtin_trap();
  return 0;
}
