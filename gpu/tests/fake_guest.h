#pragma once
// A stand-in guest space for the graphics tests: a few separately allocated
// host buffers at fixed guest addresses (a step past one's end is caught by
// the address sanitizer), everything else not guest memory. Binds itself as
// the graphics code's guest memory while it lives.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/guest_memory.h"
#include "gpu/texture_formats.h"

namespace gpu::test {

// A megabyte of physical memory as the first view shows it, and 64 KB of
// ordinary virtual memory.
constexpr uint32_t Physical = 0x80100000;
constexpr uint32_t PhysicalSize = 0x100000;
constexpr uint32_t Virtual = 0x00400000;
constexpr uint32_t VirtualSize = 0x10000;

class FakeGuest : public kernel::GuestAccess {
 public:
  FakeGuest() {
    regions_.push_back({Physical, std::vector<uint8_t>(PhysicalSize)});
    regions_.push_back({Virtual, std::vector<uint8_t>(VirtualSize)});
    BindGuestMemory(this);
  }
  ~FakeGuest() override { BindGuestMemory(nullptr); }

  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (address == 0 || size == 0) return nullptr;
    for (auto& region : regions_) {
      const uint64_t offset = uint64_t(address) - region.base;
      if (address >= region.base && offset + size <= region.bytes.size())
        return const_cast<uint8_t*>(region.bytes.data()) + offset;
    }
    return nullptr;
  }
  uint32_t AllocatePool(uint32_t, uint32_t) const override { return 0; }
  void FreePool(uint32_t) const override {}

  uint8_t* At(uint32_t address) const { return Span(address, 1); }
  void Put32(uint32_t address, uint32_t value) const { std::memcpy(At(address), &value, 4); }
  void Put16(uint32_t address, uint16_t value) const { std::memcpy(At(address), &value, 2); }
  void PutFloat(uint32_t address, float value) const { std::memcpy(At(address), &value, 4); }
  uint32_t Get32(uint32_t address) const {
    uint32_t value;
    std::memcpy(&value, At(address), 4);
    return value;
  }
  void Put(uint32_t address, const std::vector<uint8_t>& bytes) const {
    std::memcpy(At(address), bytes.data(), bytes.size());
  }
  // A resource header {Common, Data, Lock, Format, Size}.
  void Header(uint32_t address, uint32_t common, uint32_t data, uint32_t format, uint32_t size) const {
    Put32(address, common);
    Put32(address + 4, data);
    Put32(address + 8, 0);
    Put32(address + 12, format);
    Put32(address + 16, size);
  }

 private:
  struct Region {
    uint32_t base;
    std::vector<uint8_t> bytes;
  };
  std::vector<Region> regions_;
};

// The Format word of a power-of-two texture.
constexpr uint32_t FormatWord(uint32_t code, uint32_t log2Width, uint32_t log2Height, uint32_t levels,
                              uint32_t dimension = 2, uint32_t log2Depth = 0, bool cube = false) {
  return (cube ? 4u : 0u) | (dimension << 4) | (code << 8) | (levels << 16) | (log2Width << 20) |
         (log2Height << 24) | (log2Depth << 28);
}
constexpr uint32_t TextureCommon = 0x40001;
constexpr uint32_t SurfaceCommon = 0x50001;

// A description as a power-of-two header of the code gives it.
inline texturedumper::TextureDesc Desc(uint32_t code, uint32_t w, uint32_t h, uint32_t levels = 1,
                                       uint32_t d = 1, bool cube = false) {
  texturedumper::TextureDesc desc;
  desc.format = code;
  desc.width = w;
  desc.height = h;
  desc.depth = d;
  desc.levels = levels;
  desc.cube = cube;
  const TextureFormat& row = FindTextureFormat(code);
  desc.linear = !row.swizzled && !row.compressed;
  desc.pitch = (w * row.bits) >> 3;
  return desc;
}

}  // namespace gpu::test
