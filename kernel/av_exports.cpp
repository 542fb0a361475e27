// The video encoder and the non-volatile settings: one fixed console whose
// video flags follow the host's widescreen decision. Guest pointers that are
// not guest memory are skipped; the exports still succeed.
#include <atomic>
#include <cstring>

#include "host/display_modes.h"
#include "host/log.h"
#include "kernel/console_settings.h"
#include "kernel/guest_check.h"
#include "kernel/relaunch.h"
#include "kernel/thunk.h"

namespace kernel {

namespace {

constexpr uint32_t kLoggedQueries = 32;
constexpr uint32_t kLoggedSaves = 16;
std::atomic<uint32_t> g_queries_logged{0};
std::atomic<uint32_t> g_saves_logged{0};

// True for the first `limit` calls; the counter stops there, so it never wraps.
bool FirstFew(std::atomic<uint32_t>& counter, uint32_t limit) {
  uint32_t seen = counter.load(std::memory_order_relaxed);
  while (seen < limit)
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  return false;
}

void StoreIfValid(uint32_t address, uint32_t value) {
  if (IsGuestRangeValid(address, 4)) WriteGuest32(address, value);
}

uint32_t AvGetSavedDataAddress() { return SavedDataAddress(); }
KERNEL_EXPORT(1, AvGetSavedDataAddress);

void AvSetSavedDataAddress(uint32_t address) { SetSavedDataAddress(address); }
KERNEL_EXPORT(4, AvSetSavedDataAddress);

void AvSendTVEncoderOption(uint32_t register_base, uint32_t option, uint32_t parameter, uint32_t result) {
  if (result) StoreIfValid(result, console::TvEncoderAnswer(option, IsWidescreen()));
}
KERNEL_EXPORT(2, AvSendTVEncoderOption);

void AvSetDisplayMode(uint32_t register_base, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch,
                      uint32_t frame_buffer) {}
KERNEL_EXPORT(3, AvSetDisplayMode);

uint32_t ExQueryNonVolatileSetting(uint32_t index, uint32_t type, uint32_t value, uint32_t length,
                                   uint32_t result_length) {
  const bool value_writable = value != 0 && length != 0 && IsGuestRangeValid(value, length);
  if (value_writable) std::memset(GuestBase + value, 0, length);
  if (index == console::kSettingsBlockIndex) {
    if (type) StoreIfValid(type, console::kTypeBinary);
    if (value_writable && length >= console::kSettingsBlockSize)
      console::FillSettingsBlock(GuestBase + value, IsWidescreen());
    if (result_length) StoreIfValid(result_length, console::kSettingsBlockSize);
    return kStatusSuccess;
  }
  const uint32_t setting = console::SettingValue(index, IsWidescreen());
  if (type) StoreIfValid(type, console::kTypeDword);
  if (value_writable && length >= 4) WriteGuest32(value, setting);
  if (result_length) StoreIfValid(result_length, 4);
  if (FirstFew(g_queries_logged, kLoggedQueries))
    Log(LogVerbose, "ExQueryNonVolatileSetting %X -> %X", index, setting);
  return kStatusSuccess;
}
KERNEL_EXPORT(24, ExQueryNonVolatileSetting);

// Nothing is stored: the next query answers the fixed configuration again.
uint32_t ExSaveNonVolatileSetting(uint32_t index, uint32_t type, uint32_t value, uint32_t length) {
  if (FirstFew(g_saves_logged, kLoggedSaves))
    Log(LogVerbose, "ExSaveNonVolatileSetting %X ignored", index);
  return kStatusSuccess;
}
KERNEL_EXPORT(29, ExSaveNonVolatileSetting);

}  // namespace

}  // namespace kernel
