#pragma once
// The stdcall shape of the XAPI overrides: arguments from the guest stack at
// esp + 4 onward, the result in eax, and esp raised past the return address
// and the argument bytes.
#include <cstdint>

#include "kernel/memory.h"
#include "runtime/x86.h"

namespace xapi {

inline uint32_t StackArgument(const X86Context& ctx, uint32_t index) {
  return kernel::ReadGuest32(ctx.esp + 4 + 4 * index);
}

inline void Return(X86Context& ctx, uint32_t result, uint32_t argument_bytes) {
  ctx.eax = result;
  ctx.esp += 4 + argument_bytes;
}

// Win32 codes the overrides answer with.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFileNotFound = 2;         // the image launch refused
constexpr uint32_t kInvalidHandle = 6;        // the handle names no controller
constexpr uint32_t kInvalidParameter = 87;    // a record the guest cannot have
constexpr uint32_t kIoPending = 997;          // XInputSetState, already complete
constexpr uint32_t kDeviceNotConnected = 1167;

}  // namespace xapi
