#pragma once
// A small stand-in for the guest space: a few separately allocated host
// buffers at fixed guest addresses (so that a step past one's end is caught
// by the address sanitizer), everything else not guest memory, and a pool
// region with a bump allocator that tracks its live blocks.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kernel/rtl_guest_access.h"

namespace test {

constexpr uint32_t kData = 0x00010000;     // 64 KB; 0x00020000 onwards is not guest memory
constexpr uint32_t kDataEnd = 0x00020000;
constexpr uint32_t kHigh = 0xFFFF0000;     // the last 64 KB of the space
constexpr uint32_t kPool = 0xB0000000;     // 256 KB of pool blocks

class FakeGuest : public kernel::GuestAccess {
 public:
  FakeGuest() : data_(0x10000), high_(0x10000), pool_(0x40000) {}

  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (address == 0 || size == 0) return nullptr;
    for (auto [base, region] : {std::pair{kData, &data_}, std::pair{kHigh, &high_}, std::pair{kPool, &pool_}}) {
      const uint64_t offset = uint64_t(address) - base;
      if (address >= base && offset + size <= region->size())
        return const_cast<uint8_t*>(region->data()) + offset;
    }
    return nullptr;
  }

  uint32_t AllocatePool(uint32_t size, uint32_t alignment) const override {
    if (fail_allocations) return 0;
    const uint32_t align = alignment > 16 ? alignment : 16;
    const uint32_t block = (next_ + align - 1) & ~(align - 1);
    if (uint64_t(block) + size > uint64_t(kPool) + pool_.size()) return 0;
    next_ = block + ((size + 15) & ~15u);
    live_.insert(block);
    return block;
  }
  void FreePool(uint32_t address) const override { live_.erase(address); }

  size_t LiveBlocks() const { return live_.size(); }
  bool IsLive(uint32_t block) const { return live_.count(block) != 0; }
  bool fail_allocations = false;

  // Helpers for the tests.
  uint8_t* At(uint32_t address) const { return Span(address, 1); }
  void Bytes(uint32_t address, const std::string& bytes) const { std::memcpy(At(address), bytes.data(), bytes.size()); }
  std::string Bytes(uint32_t address, uint32_t n) const { return std::string(reinterpret_cast<char*>(At(address)), n); }
  void Units(uint32_t address, const std::u16string& units) const {
    std::memcpy(At(address), units.data(), 2 * units.size());
  }
  std::u16string Units(uint32_t address, uint32_t n) const {
    std::u16string out(n, u'\0');
    std::memcpy(out.data(), At(address), 2 * n);
    return out;
  }
  void Put32(uint32_t address, uint32_t value) const { std::memcpy(At(address), &value, 4); }
  uint32_t Get32(uint32_t address) const {
    uint32_t value;
    std::memcpy(&value, At(address), 4);
    return value;
  }
  void Record(uint32_t address, uint16_t length, uint16_t maximum, uint32_t buffer) const {
    const kernel::CountedString s{length, maximum, buffer};
    std::memcpy(At(address), &s, 8);
  }
  kernel::CountedString Record(uint32_t address) const {
    kernel::CountedString s;
    std::memcpy(&s, At(address), 8);
    return s;
  }
  // Fills [address, address + n) with a recognisable byte.
  void Poison(uint32_t address, uint32_t n, uint8_t value = 0xCC) const { std::memset(At(address), value, n); }

 private:
  std::vector<uint8_t> data_, high_, pool_;
  mutable uint32_t next_ = kPool;
  mutable std::set<uint32_t> live_;
};

}  // namespace test
