#pragma once
// The NV2A push-buffer walker. The game's Direct3D library still encodes its
// state changes, clears and draws as NV2A commands in the guest push buffer;
// the walker reads them from where it stopped up to a given end and turns them
// into the draw-state record and renderer calls. The push buffer is written by
// game code and may be wrong: every word is read through the bounded guest
// view (gpu/guest_memory.h), and a bad stream ends the walk with a counted log
// line, never a read out of range.
#include <cstdint>
#include <vector>

#include "gpu/backend.h"

namespace gpu {

// The host services the walker needs from the program: the active renderer
// and the way into guest code for pushed callbacks. Tests set their own.
struct WalkerHooks {
  Backend* backend = nullptr;
  // True when the game-code library has a function at the address.
  bool (*hasFunction)(uint32_t address) = nullptr;
  // Calls a guest callback with one stack argument on the calling thread.
  void (*callGuest)(uint32_t address, uint32_t context) = nullptr;
  // Copies the game's deferred render and stage states into the record
  // before a draw of the overrides.
  void (*copyDeferredStates)() = nullptr;
};

// A limit on log lines that guest data can repeat: the first `limit` are written.
struct LogLimit {
  uint32_t limit;
  uint32_t count = 0;
  bool Take() { return count++ < limit; }
};

struct PushBufferWalker {
  uint32_t position = 0;  // guest address of the next command word; 0 before device creation
  uint32_t shadow[2048] = {};    // last value written to each method
  uint32_t counters[2048] = {};  // words written to each method
  bool targetDirty = false, targetSeen = false, vsValid = false, psValid = false;
  bool stageDirty[4] = {};
  // Blit registers of the 2D objects; offsets carry bit 31.
  uint32_t blitSource = 0, blitDestination = 0, blitPointIn = 0, blitPointOut = 0;
  uint32_t callback = 0, callbackContext = 0;
  uint32_t programLoadSlot = 0, programLoadWord = 0;
  uint32_t constantLoadIndex = 0, constantLoadWord = 0;
  // The vertex-array primitive being recorded.
  uint32_t primitive = 0;
  std::vector<uint16_t> indices;
  struct Range {
    uint32_t start, count;
  };
  std::vector<Range> ranges;

  LogLimit lostLog{8}, stopLog{16}, dumpLog{16}, jumpLog{8}, blitLog{8}, inlineLog{1};
};

extern PushBufferWalker Walker;
extern WalkerHooks PushHooks;

// 136 vertex-program slots of one instruction each, and the generation that
// loaders of slots raise.
extern uint32_t ProgramSlots[136][4];
extern uint32_t ProgramSlotGeneration;

// Walks from the walk position to end; afterwards the walk position is end,
// whatever happened on the way, unless a guest callback on the way walked
// the push buffer itself: that walk went to a later put (or emptied the
// buffer), and the position stays where it left it.
void WalkPushBuffer(uint32_t end);
// Where the next walk starts.
inline void SetWalkPosition(uint32_t address) { Walker.position = address; }
// How many words were written to each NV2A method (index = method / 4).
inline const uint32_t* MethodCounters() { return Walker.counters; }

// One word of the transform-constant upload at the current load index, or
// `count` words in order.
void LoadTransformConstant(uint32_t value);
void LoadTransformConstants(const void* words, uint32_t count);

// Back to the state of a process start (tests, device creation).
void ResetPushBufferWalker();

}  // namespace gpu
