#pragma once
// A stand-in guest space for the effects tests and fuzzer: one host buffer
// (64 KB unless given) at a fixed guest address (a step past its end is caught by the address
// sanitizer), pool blocks taken from it in order, and a range that can be
// taken away as an uncommitted page is.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "kernel/rtl_guest_access.h"

#if defined(__SANITIZE_ADDRESS__)
#define TEST_GUEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_GUEST_ASAN 1
#endif
#endif
#ifdef TEST_GUEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace audio::test {

class TestGuest final : public kernel::GuestAccess {
 public:
  static constexpr uint32_t Base = 0x00800000;
  static constexpr uint32_t Size = 0x10000;

  TestGuest() = default;
  // Guest memory of exactly these bytes at Base.
  explicit TestGuest(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), next_(uint32_t(bytes_.size())) {}

  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (address < Base || size == 0) return nullptr;
    const uint64_t offset = uint64_t(address) - Base;
    if (offset + size > bytes_.size()) return nullptr;
    if (offset < missing_end_ && offset + size > missing_start_) return nullptr;
    return const_cast<uint8_t*>(bytes_.data()) + offset;
  }
  // Takes the bytes of [address, address + size) away from the guest, as an
  // uncommitted page: Span refuses them, and under the address sanitizer a
  // read there is caught.
  void Remove(uint32_t address, uint32_t size) {
    missing_start_ = address - Base;
    missing_end_ = missing_start_ + size;
#ifdef TEST_GUEST_ASAN
    __asan_poison_memory_region(bytes_.data() + missing_start_, size);
#endif
  }
  ~TestGuest() override {
#ifdef TEST_GUEST_ASAN
    __asan_unpoison_memory_region(bytes_.data(), bytes_.size());
#endif
  }
  uint32_t AllocatePool(uint32_t size, uint32_t alignment) const override {
    const uint32_t at = (next_ + alignment - 1) / alignment * alignment;
    if (uint64_t(at) + size > bytes_.size()) return 0;
    next_ = at + size;
    return Base + at;
  }
  void FreePool(uint32_t) const override {}

  // Copies bytes into a new pool block of at least 64 bytes; its address.
  uint32_t Place(const uint8_t* data, uint32_t size) {
    const uint32_t at = AllocatePool(size < 64 ? 64 : size, 16);
    if (at && size) std::memcpy(Span(at, size), data, size);
    return at;
  }
  void Word(uint32_t address, uint32_t w) { std::memcpy(Span(address, 4), &w, 4); }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(Size);
  mutable uint32_t next_ = 0;
  uint64_t missing_start_ = 0, missing_end_ = 0;
};

}  // namespace audio::test
