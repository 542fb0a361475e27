// The kernel's debug output, formatted printing and assertion exports.
// Break points and failed assertions only leave a line in the log and the
// game runs on; RtlRip and KeBugCheck are fatal and end in x86_trap, which
// writes the crash report. Guest formats go through the kernel's own
// formatter, never the host's printf family.
#include <algorithm>
#include <cstring>
#include <string>

#include "host/log.h"
#include "kernel/devices.h"
#include "kernel/guest_check.h"
#include "kernel/guest_format.h"
#include "kernel/memory.h"
#include "kernel/thunk.h"
#include "runtime/x86.h"

namespace kernel {

namespace {

constexpr uint64_t kTextMax = 4096;

// The return address of the export's caller: the u32 at esp on entry.
uint32_t ReturnAddress(const X86Context& ctx) { return ReadGuest32(ctx.esp); }

std::string Text(uint32_t address) { return ReadGuestString(address, kTextMax); }

uint32_t DbgPrint(uint32_t format, VarArgs arguments) {
  if (!IsVerboseLogging()) return 0;  // the line would not be written: skip the formatting
  std::string text;
  FormatGuestString(text, format, arguments.address(), true);
  Log(LogVerbose, "DbgPrint: %s", text.c_str());
  return 0;
}
KERNEL_EXPORT(8, DbgPrint);

// Copies `size` bytes of the text (its terminating zero included when size
// reaches it) to the guest buffer; a buffer that is not guest memory gets
// nothing.
void CopyOut(uint32_t buffer, const std::string& text, uint32_t size) {
  if (size != 0 && IsGuestRangeValid(buffer, size)) std::memcpy(GuestBase + buffer, text.c_str(), size);
}

uint32_t RtlSprintf(uint32_t buffer, uint32_t format, VarArgs arguments) {
  std::string text;
  FormatGuestString(text, format, arguments.address(), false);
  CopyOut(buffer, text, uint32_t(text.size()) + 1);
  return uint32_t(text.size());
}
KERNEL_EXPORT(362, RtlSprintf);

// A text that does not fit is cut without a terminating zero, and the result
// says so with 0xFFFFFFFF.
uint32_t RtlSnprintf(uint32_t buffer, uint32_t count, uint32_t format, VarArgs arguments) {
  std::string text;
  FormatGuestString(text, format, arguments.address(), false);
  const uint32_t length = uint32_t(text.size());
  CopyOut(buffer, text, std::min(count, length + 1));
  return length < count ? length : 0xFFFFFFFF;
}
KERNEL_EXPORT(361, RtlSnprintf);

void DbgBreakPoint(X86Context& ctx) { Log(LogWarning, "DbgBreakPoint from %08X", ReturnAddress(ctx)); }
KERNEL_EXPORT(5, DbgBreakPoint);

void DbgBreakPointWithStatus(X86Context& ctx, uint32_t status) {
  Log(LogWarning, "DbgBreakPointWithStatus %08X from %08X", status, ReturnAddress(ctx));
}
KERNEL_EXPORT(6, DbgBreakPointWithStatus);

void RtlAssert(uint32_t assertion, uint32_t file, uint32_t line, uint32_t message) {
  Log(LogError, "RtlAssert: %s at %s:%u %s", Text(assertion).c_str(), Text(file).c_str(), line,
      Text(message).c_str());
}
KERNEL_EXPORT(264, RtlAssert);

void RtlRip(X86Context& ctx, uint32_t text1, uint32_t text2, uint32_t text3) {
  Log(LogError, "RtlRip: %s %s %s", Text(text1).c_str(), Text(text2).c_str(), Text(text3).c_str());
  x86_trap(ctx, ReturnAddress(ctx), "RtlRip");
}
KERNEL_EXPORT(352, RtlRip);

void KeBugCheck(X86Context& ctx, uint32_t code) {
  Log(LogError, "KeBugCheck %08X", code);
  x86_trap(ctx, ReturnAddress(ctx), "KeBugCheck");
}
KERNEL_EXPORT(95, KeBugCheck);

}  // namespace

}  // namespace kernel
