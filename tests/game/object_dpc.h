#pragma once
// The record of the sample library's KoObjectDpc routine, the DPC of a game
// object whose block holds its KTIMER and KDPC: shared by the routine and
// the host's tests that drive it.
#include <stdint.h>  // the game library has no C++ library headers

namespace object_dpc {

enum : uint32_t {
  kTimer = 0,         // the KTIMER
  kDpc = 4,           // the KDPC
  kBlock = 8,         // the block the routine frees
  kAction = 12,       // what it does to its own timer and KDPC (below)
  kDue = 16,          // i64 NT due time of its arming
  kWorkBefore = 24,   // microseconds of work before the action
  kWorkAfter = 28,    // and after it
  kEntered = 32,      // runs begun
  kActed = 36,        // actions done
  kReturned = 40,     // runs ended (the routine's last write)
  kAnswer = 44,       // the answer of its own call
  kOn = 48,           // the action is taken while this is not 0
  kFreeKind = 52,     // how it frees the block (below)
  kGoBefore = 56,     // the work before the action starts once this is set (at most 2 s later)
  kGoAfter = 60,      // the work after it, likewise
  kCells = 64,        // two words for NtFreeVirtualMemory
  kRecordSize = 80,
};

enum : uint32_t { kActNothing, kActArmAgain, kActMakeAnew, kActCancelOwn, kActFreeBlock, kActInsertOwn };

// To the pool, a page given back, or the game's own heap (the memory stays
// as it is, for its next owner).
enum : uint32_t { kFreePool, kFreePage, kFreeHeap };

}  // namespace object_dpc
