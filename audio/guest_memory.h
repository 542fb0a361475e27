#pragma once
// The audio subsystem's view of guest memory and of the few kernel services
// it needs. The program points it at the kernel's guest space; the native
// tests and fuzzers at a block of their own. Reads and writes through it
// never leave [base, base + size).
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace audio {

struct GuestMemory {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  // True when every byte of [address, address + length) may be touched. The
  // program checks committed pages; null accepts anything inside `size`.
  bool (*range_valid)(uint32_t address, uint32_t length) = nullptr;
  // Writes a result word for the game when it may be touched, the check and
  // the write as one step against other threads freeing the page; false
  // when it may not. Null: the range check, then the store.
  bool (*store_word)(uint32_t address, uint32_t value) = nullptr;
  // Runs pass(context) holding the lock that every free of guest memory
  // takes, so that no page checked during the pass goes before it ends. The
  // order: audio::DirectSoundLock first, then this lock, never the reverse.
  // Null: the pass runs as it is (memory nobody frees).
  void (*hold_memory)(void (*pass)(void* context), void* context) = nullptr;
  // Sets the kernel event of a handle; false when the handle names none.
  bool (*signal_event)(uint32_t handle) = nullptr;
  // Guest contiguous memory for sample data; 0 when none is left.
  uint32_t (*allocate_contiguous)(uint32_t size) = nullptr;
  void (*free_contiguous)(uint32_t address) = nullptr;
  // Size of the contiguous block that starts at the address; 0 when none does.
  uint32_t (*allocation_size)(uint32_t address) = nullptr;
  // Zero-filled guest pool blocks (the DirectSound object, effects images);
  // 0 when none is left or none is bound.
  uint32_t (*allocate_pool)(uint32_t size, uint32_t alignment) = nullptr;
};

extern GuestMemory Guest;

inline bool InGuest(uint32_t address, uint64_t length) { return uint64_t(address) + length <= Guest.size; }

inline bool Readable(uint32_t address, uint32_t length) {
  if (address == 0 || !InGuest(address, length)) return false;
  return Guest.range_valid == nullptr || Guest.range_valid(address, length);
}

inline uint32_t Load32(uint32_t address) {
  uint32_t v = 0;
  if (InGuest(address, 4)) std::memcpy(&v, Guest.base + address, 4);
  return v;
}
inline uint16_t Load16(uint32_t address) {
  uint16_t v = 0;
  if (InGuest(address, 2)) std::memcpy(&v, Guest.base + address, 2);
  return v;
}
inline float LoadFloat(uint32_t address) {
  float v = 0;
  if (InGuest(address, 4)) std::memcpy(&v, Guest.base + address, 4);
  return v;
}
inline void Store32(uint32_t address, uint32_t value) {
  if (InGuest(address, 4)) std::memcpy(Guest.base + address, &value, 4);
}

// Writes a u32 result word for the game; false when the address is not
// writable guest memory. Another guest thread may free the page meanwhile:
// the program checks and writes under its memory lock.
inline bool WriteOut(uint32_t address, uint32_t value) {
  if (address == 0 || !InGuest(address, 4)) return false;
  if (Guest.store_word) return Guest.store_word(address, value);
  if (!Readable(address, 4)) return false;
  Store32(address, value);
  return true;
}
// Consecutive result words from `address` on, each as WriteOut writes it;
// false when any could not be written.
inline bool WriteOutWords(uint32_t address, const uint32_t* values, uint32_t count) {
  bool all = true;
  for (uint32_t i = 0; i < count; ++i) all = WriteOut(address + 4 * i, values[i]) && all;
  return all;
}
inline bool WriteOutWords(uint32_t address, std::initializer_list<uint32_t> values) {
  return WriteOutWords(address, values.begin(), uint32_t(values.size()));
}

// Runs pass() with the guest memory it reads held in place (Guest.hold_memory).
template <typename Pass>
void HoldingGuestMemory(Pass pass) {
  if (Guest.hold_memory == nullptr) return pass();
  Guest.hold_memory([](void* context) { (*static_cast<Pass*>(context))(); }, &pass);
}

}  // namespace audio
