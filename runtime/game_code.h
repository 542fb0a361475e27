#pragma once
// Process-wide state of the loaded game-code library, shared by the runtime's
// files. Written once at start-up and boot, read without locks afterwards.
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/x86.h"

namespace runtime {

struct GameCode {
  uint32_t code_base = 0;
  uint32_t code_end = 0;
  uint32_t entry_point = 0;
  const X86FuncMapping* mappings = nullptr;
  const uint32_t* continuations = nullptr;
  std::vector<X86Function> dispatch;          // one slot per guest code byte
  std::vector<uint64_t> continuation_words;   // one bit per guest code byte
  // Rows whose address lies outside the code range (translated library
  // functions under pseudo-addresses), sorted by address. They get no
  // dispatch slot but stay callable through x86_icall and x86_call.
  std::vector<std::pair<uint32_t, X86Function>> outside_rows;

  // The indirect-call path reads only these: one range test, one bit test and
  // one slot load. Zero size until the dispatch vector is built.
  uint32_t built_size = 0;
  const X86Function* slots = nullptr;
  const uint64_t* continuation_bits = nullptr;
};

extern GameCode g_game_code;

// Offset of a guest address into the built code range, or ~0u outside it.
inline uint32_t CodeOffset(uint32_t address) {
  const uint32_t offset = address - g_game_code.code_base;
  return offset < g_game_code.built_size ? offset : ~0u;
}

inline bool IsContinuationAt(uint32_t offset) {
  return (g_game_code.continuation_bits[offset >> 6] >> (offset & 63)) & 1;
}

inline X86Function DispatchSlot(uint32_t address) {
  const uint32_t offset = CodeOffset(address);
  return offset != ~0u ? g_game_code.slots[offset] : nullptr;
}

// The function of a mapping row outside the code range, or null.
X86Function OutsideRow(uint32_t address);

// The host function registered under a callback pseudo-address, or null.
X86Function LookupCallback(uint32_t address);

}  // namespace runtime
