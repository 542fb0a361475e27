#pragma once
// What the Direct3D overrides share in reading their calls: stack arguments,
// the result and the pop, guest floats, and the check of a guest pointer the
// game passed (one counted line per kind of pointer, never a host fault).
#include <atomic>
#include <cstdint>
#include <cstring>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

namespace gpu::call {

// Stack argument n (0 the first) of a stdcall the override was entered by.
inline uint32_t Arg(const X86Context& ctx, uint32_t n) { return kernel::ReadGuest32(ctx.esp + 4 + 4 * n); }

inline float ReadFloat(uint32_t address) {
  const uint32_t bits = kernel::ReadGuest32(address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
inline void WriteFloat(uint32_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  kernel::WriteGuest32(address, bits);
}
inline float FloatArg(const X86Context& ctx, uint32_t n) { return ReadFloat(ctx.esp + 4 + 4 * n); }

// eax and the `ret`: pops is every byte the call removes, the return
// address included.
inline void Return(X86Context& ctx, uint32_t eax, uint32_t pops) {
  ctx.eax = eax;
  ctx.esp += pops;
}

// A guest range the game passed: true when it is guest memory; otherwise the
// first few of each kind are logged (the counter belongs to the caller).
inline bool CheckRange(std::atomic<uint32_t>& seen, uint32_t address, uint64_t size, const char* what) {
  if (size <= 0xFFFFFFFFull && kernel::IsGuestRangeValid(address, uint32_t(size == 0 ? 1 : size))) return true;
  if (seen.fetch_add(1, std::memory_order_relaxed) < 8)
    Log(LogError, "d3d: %s at %08X (%llu bytes) is not in guest memory", what, address,
        static_cast<unsigned long long>(size));
  return false;
}

}  // namespace gpu::call
