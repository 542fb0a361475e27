#pragma once
// Guest memory for the audio tests and the voice fuzzer with pages the guest
// does not have: the listed pages are inaccessible, as uncommitted pages are
// in the program, and one more inaccessible page follows the end. A read there
// faults; Readable() tells the audio subsystem which ranges it may touch.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace audiotest {

constexpr uint32_t kGuestPage = 0x1000;

class GuestPages {
 public:
  GuestPages(uint32_t size, std::initializer_list<uint32_t> holes) : size_(size), holes_(holes) {
    const size_t bytes = size_t(size) + kGuestPage;
#ifdef _WIN32
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    for (uint32_t hole : holes_) VirtualProtect(base_ + hole, kGuestPage, PAGE_NOACCESS, &old);
    VirtualProtect(base_ + size, kGuestPage, PAGE_NOACCESS, &old);
#else
    base_ = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (uint32_t hole : holes_) mprotect(base_ + hole, kGuestPage, PROT_NONE);
    mprotect(base_ + size, kGuestPage, PROT_NONE);
#endif
  }
  GuestPages(const GuestPages&) = delete;
  GuestPages& operator=(const GuestPages&) = delete;

  uint8_t* data() const { return base_; }
  uint32_t size() const { return size_; }
  uint8_t& operator[](size_t at) const { return base_[at]; }

  // True when [address, address + length) (the address's byte when length
  // is 0) lies inside the memory and on no missing page.
  bool Readable(uint32_t address, uint32_t length) const {
    const uint64_t end = uint64_t(address) + (length ? length : 1);
    if (end > size_) return false;
    for (const std::vector<uint32_t>* pages : {&holes_, &freed_})
      for (uint32_t hole : *pages)
        if (address < uint64_t(hole) + kGuestPage && end > hole) return false;
    return true;
  }

  // Takes the pages of [address, address + length) away, as a game that
  // frees or decommits them does: a read there faults from now on.
  void Free(uint32_t address, uint32_t length) {
    for (uint64_t page = address & ~(kGuestPage - 1); page < uint64_t(address) + length; page += kGuestPage) {
      Protect(uint32_t(page), false);
      freed_.push_back(uint32_t(page));
    }
  }
  // Gives every freed page back (zero-filled by the next Clear).
  void Restore() {
    for (uint32_t page : freed_) Protect(page, true);
    freed_.clear();
  }

  // Zeroes every accessible page.
  void Clear() const {
    for (uint32_t page = 0; page < size_; page += kGuestPage)
      if (Readable(page, kGuestPage)) std::memset(base_ + page, 0, kGuestPage);
  }

  // Copies bytes to `at` and on, leaving out what falls on a missing page.
  void Fill(uint32_t at, const uint8_t* bytes, uint32_t length) const {
    for (uint32_t i = 0; i < length; ++i)
      if (Readable(at + i, 1)) base_[at + i] = bytes[i];
  }

 private:
  void Protect(uint32_t page, bool accessible) const {
#ifdef _WIN32
    DWORD old;
    VirtualProtect(base_ + page, kGuestPage, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &old);
#else
    mprotect(base_ + page, kGuestPage, accessible ? PROT_READ | PROT_WRITE : PROT_NONE);
#endif
  }

  uint8_t* base_ = nullptr;
  uint32_t size_;
  std::vector<uint32_t> holes_;
  std::vector<uint32_t> freed_;
};

}  // namespace audiotest
