#pragma once
// Structured exceptions on the guest's own data: the handler chain at fs:[0]
// is walked and each handler (translated game code) runs through x86_call.
#include <cstdint>

#include "runtime/x86.h"

namespace kernel {

// Guest exception record: code, flags, nested record, address, parameter
// count, then up to 15 parameters.
constexpr uint32_t kExceptionCode = 0;
constexpr uint32_t kExceptionFlags = 4;
constexpr uint32_t kExceptionAddress = 12;
constexpr uint32_t kExceptionParameterCount = 16;
constexpr uint32_t kExceptionParameters = 20;
constexpr uint32_t kExceptionUnwinding = 2;
constexpr uint32_t kExceptionExitUnwind = 4;

// A registration is {Next, Handler}; the chain ends at either of these.
constexpr uint32_t kChainEnd = 0xFFFFFFFF;

// The game's C++ runtime throws with this code; parameter 1 is the object.
constexpr uint32_t kCxxThrowCode = 0xE06D7363;

// Dispatches the record at the u32 at guest esp + 4 (esp as it was on entry
// to the raising export) to the handler chain. Returns only when a handler
// answered "continue execution"; an exception nobody takes ends in x86_trap.
// A handler may also leave by resuming guest code (X86Resume passes through).
void RaiseGuestException(X86Context& ctx, uint32_t esp);

}  // namespace kernel
