// Corrections to three functions of the game's libraries that the translator
// exports under pseudo-addresses. Each takes one object address on the guest
// stack (stdcall) and, unless the fix answers for it, falls through to the
// game's own translation of the same function as a tail call with the
// unchanged context, which then performs its own return.
//
// X86Resume may pass through x86_call below: no lock or other RAII object is
// live across it or across the fall-through.
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "kernel/memory.h"
#include "runtime/delay_imports.h"
#include "runtime/override.h"
#include "runtime/runtime.h"

namespace {

// The library function whose nonzero answer for an object means the game's
// version of sub_FFFF0000 must not see that object.
constexpr uint32_t kObjectCheck = 0xFFFF0003;

// Objects that sub_FFFF0000 kept from the game; the next sub_FFFF0002 of each
// is swallowed as well.
std::mutex g_fix_mutex;
std::unordered_set<uint32_t> g_tracked_objects;

uint32_t StackArgument(const X86Context& ctx) { return kernel::ReadGuest32(ctx.esp + 4); }

}  // namespace

VARNIX_OVERRIDE(sub_FFFF0000) {
  const uint32_t object = StackArgument(ctx);
  if (object != 0 && x86_call(ctx, kObjectCheck, &object, 1) != 0) {
    {
      std::lock_guard<std::mutex> lock(g_fix_mutex);
      g_tracked_objects.insert(object);
    }
    ctx.eax = 0;
    ctx.esp += 8;
    return;
  }
  return __imp__sub_FFFF0000(ctx, base);
}

VARNIX_OVERRIDE(sub_FFFF0001) {
  const uint32_t object = StackArgument(ctx);
  if (object != 0) {
    // Caps the field at +0x13C to the high half of (field at +0x134) * 1000.
    const uint32_t limit = uint32_t((uint64_t(kernel::ReadGuest32(object + 0x134)) * 1000) >> 32);
    if (kernel::ReadGuest32(object + 0x13C) < limit) kernel::WriteGuest32(object + 0x13C, limit);
  }
  return __imp__sub_FFFF0001(ctx, base);
}

VARNIX_OVERRIDE(sub_FFFF0002) {
  const uint32_t object = StackArgument(ctx);
  bool swallowed;
  {
    std::lock_guard<std::mutex> lock(g_fix_mutex);
    swallowed = g_tracked_objects.erase(object) != 0;
  }
  if (swallowed) {
    ctx.esp += 8;  // eax stays as the caller had it
    return;
  }
  return __imp__sub_FFFF0002(ctx, base);
}
