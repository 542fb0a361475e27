// libFuzzer target: any bytes as the game partition of a disc image from its
// volume descriptor on (the 64 KB of zeros before it are supplied here, so
// that the fuzzer spends its mutations on the descriptor and the tree). An
// opened image is walked and every file read whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/xdvdfs.h"

namespace {

constexpr uint64_t Lead = 0x10000;

class FuzzSource final : public kernel::DiscSource {
 public:
  FuzzSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return Lead + size_; }
  uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count) const override {
    if (offset >= Size()) return 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(count, Size() - offset));
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) out[i] = offset + i < Lead ? 0 : data_[offset + i - Lead];
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// `named`: the path so far can be looked up (no name on it holds a
// backslash or is "." or "..", and each is the first of its name in its
// folder: a lookup finds the first of two entries named alike, and what lies
// under the second has no path).
void Walk(const kernel::DiscImage& image, const kernel::DiscEntry& folder, const std::string& path, bool named,
          std::vector<uint8_t>& buffer) {
  for (const kernel::DiscEntry& child : folder.children) {
    const std::string childPath = path + "\\" + child.name;
    bool childNamed = named && child.name.find('\\') == std::string::npos && child.name != "." && child.name != "..";
    if (childNamed) {
      const kernel::DiscEntry* found = image.FindEntry(childPath);
      if (found == nullptr) __builtin_trap();
      childNamed = found == &child;
    }
    if (child.directory) {
      Walk(image, child, childPath, childNamed, buffer);
    } else {
      buffer.resize(child.size);
      if (child.size && image.ReadEntry(child, 0, buffer.data(), child.size) != child.size) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel::DiscImage image;
  std::string error;
  if (!image.Open(std::make_unique<FuzzSource>(data, size), error)) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> buffer;
  Walk(image, image.Root(), "", true, buffer);
  return 0;
}
