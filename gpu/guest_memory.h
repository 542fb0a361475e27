#pragma once
// How the graphics front end reads guest memory. Resource headers, vertex
// streams, palettes and rectangle lists are guest data that the game may get
// wrong, so every read goes through a range check: a wild address or length
// gives a skipped resource or draw, never a host fault. The program binds this
// to its guest space at start-up; tests bind a few host buffers.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "kernel/rtl_guest_access.h"

namespace gpu {

// The bound guest space; before any binding every range is invalid.
const kernel::GuestAccess& GuestMemory();
void BindGuestMemory(const kernel::GuestAccess* guest);

// Host address of [address, address + size), or null when any byte of it is
// not guest memory. A size of 0 is valid wherever the address is.
inline const uint8_t* GuestSpan(uint32_t address, uint64_t size) {
  if (size > 0xFFFFFFFFull || uint64_t(address) + size > 0x100000000ull) return nullptr;
  return GuestMemory().Span(address, size == 0 ? 1 : uint32_t(size));
}

// This thread's depth of GuestMemoryHold.
inline thread_local uint32_t guestHoldDepth = 0;

// Holds guest memory in place for a check and the reads or writes it
// allows, as one step: the render thread and a read-back touch guest memory
// long after the game's call, and another guest thread may free it at any
// moment. A shared hold: holds of other threads (the mixer's, a gather's)
// run beside it, and only a free waits for it. It covers the touch alone:
// the bytes are copied into host memory, and whatever is made of them
// (conversions, compiles, pipelines, uploads, waits for the GPU) comes after
// it ends. It may nest.
class GuestMemoryHold {
 public:
  GuestMemoryHold() {
    GuestMemory().HoldMemory();
    ++guestHoldDepth;
  }
  ~GuestMemoryHold() {
    --guestHoldDepth;
    GuestMemory().ReleaseMemory();
  }
  GuestMemoryHold(const GuestMemoryHold&) = delete;
  GuestMemoryHold& operator=(const GuestMemoryHold&) = delete;
};

// Called where a renderer compiles a shader, makes a pipeline or waits for
// the GPU, and where a counted line may be written: work that must never run
// while this thread holds guest memory. Such work under a hold is counted
// (WorkUnderGuestHold), the check that keeps the holds to the touch;
// WorkChecked counts every call.
void NoteWorkOutsideHolds();
uint64_t WorkUnderGuestHold();
uint64_t WorkChecked();

// The most guest bytes that long work (a copy, a conversion) reads or writes
// under one hold: a few tens of microseconds, so that a free, and the
// mixer's hold waiting behind it, never wait for the whole of the work.
constexpr uint64_t GuestHoldPieceBytes = 256 << 10;

// Copies [address, address + size) into host memory the caller has made
// (its pages touched) beforehand, in pieces of GuestHoldPieceBytes, each
// checked and copied under a hold of its own: a large texture never holds
// guest memory for longer than one piece takes. False, and the copy incomplete, when any
// piece is not guest memory.
bool CopyGuestBytes(uint8_t* out, uint32_t address, uint64_t size);

inline uint8_t* GuestWritableSpan(uint32_t address, uint64_t size) {
  return const_cast<uint8_t*>(GuestSpan(address, size));
}

inline bool ReadGuestWord(uint32_t address, uint32_t& out) {
  const uint8_t* p = GuestSpan(address, 4);
  if (!p) return false;
  std::memcpy(&out, p, 4);
  return true;
}

// Addresses below 64 MB in resource headers are physical: the first view of
// physical memory starts at 0x80000000.
inline uint32_t GuestDataAddress(uint32_t address) {
  return address < 0x04000000 ? address + 0x80000000 : address;
}

// A log line that guest data can repeat every frame: the first few are
// written, the rest only counted; the last written one says so.
class CountedLog {
 public:
  static constexpr uint32_t Limit = 8;
  // True when this occurrence is to be logged; `last` tells whether it is the
  // last one that will be.
  bool Take(bool& last) {
    const uint32_t n = count_.fetch_add(1, std::memory_order_relaxed);
    last = n + 1 == Limit;
    return n < Limit;
  }
  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> count_{0};
};

}  // namespace gpu

// Logs through a CountedLog; a warning line with "(further lines of this kind
// are counted only)" appended to the last one written. Never under a hold of
// guest memory (NoteWorkOutsideHolds), whether the line is written or only
// counted.
#define GPU_COUNTED_LOG(counter, level, format, ...)                                     \
  do {                                                                                   \
    ::gpu::NoteWorkOutsideHolds();                                                       \
    bool gpu_last_ = false;                                                              \
    if ((counter).Take(gpu_last_))                                                       \
      Log(level, format "%s", __VA_ARGS__,                                               \
          gpu_last_ ? " (further lines of this kind are counted only)" : "");            \
  } while (0)
