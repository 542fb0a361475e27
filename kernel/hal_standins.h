#pragma once
// Functions the hardware and video exports need from the game window and the
// relaunch code, which are not in the program yet. hal_standins.cpp holds
// minimal definitions; both files go when their owners provide the real ones.
#include <cstdint>

// The host's widescreen decision (the game window's).
bool IsWidescreen();

namespace kernel {
// The kept surface's guest address across a relaunch (0 when none).
uint32_t SavedDataAddress();
void SetSavedDataAddress(uint32_t address);
}  // namespace kernel
