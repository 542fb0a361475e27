// Stand-in for the relaunch code's saved display address; see hal_standins.h.
#include "kernel/hal_standins.h"

#include <atomic>

namespace kernel {

namespace {
std::atomic<uint32_t> g_saved_data_address{0};
}

uint32_t SavedDataAddress() { return g_saved_data_address.load(); }
void SetSavedDataAddress(uint32_t address) { g_saved_data_address.store(address); }

}  // namespace kernel
