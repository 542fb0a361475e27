#pragma once
// A small guest memory for the audio tests: the audio subsystem's view is
// pointed at a host block, with a bump allocator for sample memory and a
// record of the events it sets. Page 0 and one page in the middle are missing,
// as uncommitted pages are in the program: a read there faults. A test may
// free more pages; each test starts with them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "audio/device.h"
#include "audio/effects/effects.h"
#include "audio/guest_memory.h"
#include "audio/packets.h"
#include "audio/tests/guest_pages.h"
#include "audio/voices.h"

namespace audiotest {

constexpr uint32_t kMemorySize = 1 << 22;
constexpr uint32_t kHeap = 0x200000;  // contiguous allocations start here
constexpr uint32_t kHole = 0x1F0000;  // a missing page below the heap

inline GuestPages& Memory() {
  static GuestPages memory(kMemorySize, {0, kHole});
  return memory;
}
inline std::vector<uint32_t>& SignalledEvents() {
  static std::vector<uint32_t> events;
  return events;
}
inline uint32_t& HeapTop() {
  static uint32_t top = kHeap;
  return top;
}
// The contiguous blocks handed out: start -> size.
inline std::map<uint32_t, uint32_t>& Blocks() {
  static std::map<uint32_t, uint32_t> blocks;
  return blocks;
}
inline bool& AllocationFails() {
  static bool fails = false;
  return fails;
}

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Memory().Restore();
    Memory().Clear();
    audio::Guest.base = Memory().data();
    audio::Guest.size = kMemorySize;
    audio::Guest.range_valid = [](uint32_t address, uint32_t length) { return Memory().Readable(address, length); };
    audio::Guest.hold_memory = nullptr;
    audio::Guest.signal_event = [](uint32_t handle) {
      SignalledEvents().push_back(handle);
      return true;
    };
    audio::Guest.allocate_contiguous = [](uint32_t size) -> uint32_t {
      if (AllocationFails() || size > kMemorySize - HeapTop()) return 0;
      const uint32_t at = HeapTop();
      HeapTop() += (size + 15) & ~15u;
      Blocks()[at] = size;
      return at;
    };
    audio::Guest.allocation_size = [](uint32_t address) -> uint32_t {
      const auto it = Blocks().find(address);
      return it == Blocks().end() ? 0 : it->second;
    };
    audio::Guest.free_contiguous = [](uint32_t) {};
    audio::Guest.allocate_pool = [](uint32_t size, uint32_t alignment) -> uint32_t {
      const uint32_t at = (HeapTop() + alignment - 1) / alignment * alignment;
      if (AllocationFails() || size > kMemorySize - at) return 0;
      HeapTop() = at + size;
      return at;
    };
    audio::EffectRecords() = {};
    audio::EffectData.clear();
    HeapTop() = kHeap;
    Blocks().clear();
    AllocationFails() = false;
    SignalledEvents().clear();
    audio::Voices.clear();
    audio::ClearCallbackQueue();
    audio::ThreadCallbacks.clear();
  }
  void TearDown() override { audio::Voices.clear(); }

  static void Put32(uint32_t at, uint32_t v) { std::memcpy(Memory().data() + at, &v, 4); }
  static void PutFloat(uint32_t at, float v) { std::memcpy(Memory().data() + at, &v, 4); }
  static void Put16(uint32_t at, int16_t v) { std::memcpy(Memory().data() + at, &v, 2); }
  static uint32_t Get32(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, Memory().data() + at, 4);
    return v;
  }
  // A packet descriptor at `at` whose words follow it: data, size, then the
  // completed-size word at at + 32 and the status word at at + 36.
  static uint32_t Descriptor(uint32_t at, uint32_t data, uint32_t size, uint32_t context) {
    Put32(at, data);
    Put32(at + 4, size);
    Put32(at + 8, at + 32);
    Put32(at + 12, at + 36);
    Put32(at + 16, context);
    Put32(at + 32, 0x5555);
    Put32(at + 36, 0x5555);
    return at;
  }
  // A format record at `at`.
  static void PutFormat(uint32_t at, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t block_align,
                        uint16_t bits) {
    Put16(at, int16_t(tag));
    Put16(at + 2, int16_t(channels));
    Put32(at + 4, rate);
    Put16(at + 12, int16_t(block_align));
    Put16(at + 14, int16_t(bits));
  }
};

}  // namespace audiotest
