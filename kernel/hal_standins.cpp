// Stand-ins for the window's widescreen decision and the relaunch code's
// saved display address; see hal_standins.h.
#include "kernel/hal_standins.h"

#include <windows.h>

#include <atomic>

#include "host/window_state.h"

bool IsWidescreen() {
  // The title's forced choice, else the primary screen's shape (3:2 or wider).
  if (ForcedWidescreen >= 0) return ForcedWidescreen == 1;
  const uint32_t width = uint32_t(GetSystemMetrics(SM_CXSCREEN));
  const uint32_t height = uint32_t(GetSystemMetrics(SM_CYSCREEN));
  return 2 * width >= 3 * height;
}

namespace kernel {

namespace {
std::atomic<uint32_t> g_saved_data_address{0};
}

uint32_t SavedDataAddress() { return g_saved_data_address.load(); }
void SetSavedDataAddress(uint32_t address) { g_saved_data_address.store(address); }

}  // namespace kernel
