#pragma once
// The relaunch code's saved display address, which the video exports and
// boot use before that code is in the program. hal_standins.cpp holds the
// minimal definitions; both files go when the relaunch code provides them.
#include <cstdint>

namespace kernel {
// The kept surface's guest address across a relaunch (0 when none).
uint32_t SavedDataAddress();
void SetSavedDataAddress(uint32_t address);
}  // namespace kernel
