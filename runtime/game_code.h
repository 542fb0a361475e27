#pragma once
// Process-wide state of the loaded game-code library, shared by the runtime's
// files. Written once at start-up and boot, read without locks afterwards.
#include <cstdint>
#include <vector>

#include "runtime/x86.h"

namespace runtime {

struct GameCode {
  uint32_t code_base = 0;
  uint32_t code_end = 0;
  uint32_t entry_point = 0;
  const X86FuncMapping* mappings = nullptr;
  const uint32_t* continuations = nullptr;
  std::vector<X86Function> dispatch;    // one slot per guest code byte
  std::vector<bool> continuation_bits;  // one bit per guest code byte
};

extern GameCode g_game_code;

inline bool IsContinuation(uint32_t address) {
  const uint32_t offset = address - g_game_code.code_base;
  return offset < g_game_code.continuation_bits.size() && g_game_code.continuation_bits[offset];
}

inline X86Function DispatchSlot(uint32_t address) {
  const uint32_t offset = address - g_game_code.code_base;
  return offset < g_game_code.dispatch.size() ? g_game_code.dispatch[offset] : nullptr;
}

// The host function registered under a callback pseudo-address, or null.
X86Function LookupCallback(uint32_t address);

}  // namespace runtime
