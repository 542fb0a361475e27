// RtlRaiseException, ExRaiseException and RtlUnwind over the guest's handler
// chain.
//
// A handler may enter a catch block of the game's C++ runtime by resuming
// guest code, which reaches us as X86Resume travelling through x86_call and
// these frames without running their destructors: nothing here holds a host
// resource across a handler call (the thrown text lives in a fixed buffer).
#include "kernel/exception_dispatch.h"

#include <atomic>
#include <cstring>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "kernel/objects.h"
#include "kernel/thunk.h"
#include "runtime/runtime.h"

namespace kernel {

namespace {

constexpr uint32_t kStatusUnwind = 0xC0000027;
constexpr uint32_t kContinueExecution = 0;

// Scratch below the raising frame for what the handlers get to see.
constexpr uint32_t kDispatchScratch = 1024;  // context record
constexpr uint32_t kUnwindScratch = 1120;    // context record, record, dispatcher context
constexpr uint32_t kUnwindRecord = 96;       // below the aligned base
constexpr uint32_t kUnwindDispatcher = 104;
constexpr uint32_t kDispatchDispatcher = 8;
constexpr uint32_t kFaultRecordBytes = 80;  // a whole record, below the context record

// Only the first "c++ throw" lines are logged: a game may throw in a loop.
constexpr uint32_t kLoggedThrows = 64;
std::atomic<uint32_t> g_throws_seen{0};

constexpr uint32_t kThrownTextUnits = 256;

bool IsWordValid(uint32_t address) { return IsGuestAddressValid(address) && IsGuestAddressValid(address + 3); }

// The registration at r can be followed: a corrupt chain ends the walk
// instead of faulting inside the kernel.
bool IsRegistration(uint32_t r) { return r != 0 && r != kChainEnd && IsWordValid(r) && IsWordValid(r + 4); }

// fs:[0]; a thread without a readable control region has an empty chain.
uint32_t ChainHead(const X86Context& ctx) {
  return IsWordValid(ctx.fs_base) ? ReadGuest32(ctx.fs_base) : kChainEnd;
}

bool IsCxxThrow(uint32_t record) {
  return ReadGuest32(record + kExceptionCode) == kCxxThrowCode &&
         ReadGuest32(record + kExceptionParameterCount) >= 2;
}

// The message of an object the game's C++ runtime threw: its first word
// points to UTF-16 text, shown as ASCII with '?' for the rest. False when
// the object is not guest memory.
bool ReadThrownText(uint32_t record, char (&text)[kThrownTextUnits + 1]) {
  text[0] = 0;
  const uint32_t object = ReadGuest32(record + kExceptionParameters + 4);
  if (!IsWordValid(object)) return false;
  uint32_t unit_address = ReadGuest32(object);
  uint32_t n = 0;
  while (n < kThrownTextUnits && IsGuestAddressValid(unit_address) && IsGuestAddressValid(unit_address + 1)) {
    uint16_t unit;
    std::memcpy(&unit, GuestBase + unit_address, 2);
    if (unit == 0) break;
    text[n++] = unit < 0x80 ? char(unit) : '?';
    unit_address += 2;
  }
  text[n] = 0;
  return true;
}

// True for the first kLoggedThrows calls; the count stops there.
bool ShouldLogThrow() {
  uint32_t seen = g_throws_seen.load(std::memory_order_relaxed);
  while (seen < kLoggedThrows)
    if (g_throws_seen.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  return false;
}

uint32_t AlignedBase(uint32_t esp) { return esp & ~15u; }

}  // namespace

void RaiseGuestException(X86Context& ctx, uint32_t esp) {
  uint32_t record = ReadGuest32(esp + 4);
  const uint32_t saved_esp = ctx.esp;
  const uint32_t base = AlignedBase(esp);
  ctx.esp = base - kDispatchScratch;
  if (!IsGuestRangeValid(record, kExceptionParameters)) {
    // The record itself cannot be read: the handlers get the access
    // violation that reading it would have raised.
    const uint32_t unreadable = record;
    ctx.esp -= kFaultRecordBytes;
    record = ctx.esp;
    std::memset(GuestBase + record, 0, kFaultRecordBytes);
    WriteGuest32(record + kExceptionCode, kStatusAccessViolation);
    WriteGuest32(record + kExceptionAddress, ReadGuest32(esp));
    WriteGuest32(record + kExceptionParameterCount, 2);
    WriteGuest32(record + kExceptionParameters + 4, unreadable);  // parameter 0: a read
  }
  char thrown[kThrownTextUnits + 1] = "";
  bool has_text = false;
  if (IsCxxThrow(record)) {
    has_text = ReadThrownText(record, thrown);
    if (ShouldLogThrow()) Log(LogVerbose, "c++ throw: %s", thrown);
  }

  std::memset(GuestBase + base - kDispatchScratch, 0, kDispatchScratch);
  const uint32_t context_record = base - kDispatchScratch;
  const uint32_t dispatcher_context = base - kDispatchDispatcher;

  for (uint32_t r = ChainHead(ctx); IsRegistration(r); r = ReadGuest32(r)) {
    const uint32_t args[] = {record, r, context_record, dispatcher_context};
    if (x86_call(ctx, ReadGuest32(r + 4), args, 4) == kContinueExecution) {
      ctx.esp = saved_esp;
      return;
    }
  }

  ctx.esp = saved_esp;
  const uint32_t count = ReadGuest32(record + kExceptionParameterCount);
  Log(LogError, "RtlRaiseException code %08X flags %X address %08X params %u, not handled",
      ReadGuest32(record + kExceptionCode), ReadGuest32(record + kExceptionFlags),
      ReadGuest32(record + kExceptionAddress), count);
  for (uint32_t i = 0; i < count && i < 4; ++i)
    Log(LogError, "  param %u = %08X", i, ReadGuest32(record + kExceptionParameters + 4 * i));
  if (has_text) Log(LogError, "  thrown: %s", thrown);
  x86_trap(ctx, ReadGuest32(esp), "guest raised an exception");
}

namespace {

// The record is read by RaiseGuestException from the stack itself.
void RtlRaiseException(X86Context& ctx, uint32_t /*record*/) { RaiseGuestException(ctx, ctx.esp); }
KERNEL_EXPORT(302, RtlRaiseException);

void ExRaiseException(X86Context& ctx, uint32_t /*record*/) { RaiseGuestException(ctx, ctx.esp); }
KERNEL_EXPORT(26, ExRaiseException);

// Calls every handler above the target frame for unwinding and unlinks it;
// execution then continues after the call (the target address is not used).
uint32_t RtlUnwind(X86Context& ctx, uint32_t target_frame, uint32_t /*target_address*/, uint32_t record,
                   uint32_t return_value) {
  if (record != 0 && !IsGuestRangeValid(record, kExceptionParameters)) {
    // Nothing is unwound with a record that cannot be read or marked; the
    // guest's handlers see an access violation instead, at the call.
    const uint32_t saved_esp = ctx.esp;
    ctx.esp = AlignedBase(saved_esp) - 16;
    WriteGuest32(ctx.esp, ReadGuest32(saved_esp));
    WriteGuest32(ctx.esp + 4, record);
    RaiseGuestException(ctx, ctx.esp);
    ctx.esp = saved_esp;
    return return_value;
  }
  const uint32_t saved_esp = ctx.esp;
  const uint32_t base = AlignedBase(ctx.esp);
  ctx.esp = base - kUnwindScratch;
  std::memset(GuestBase + ctx.esp, 0, kUnwindScratch);
  const uint32_t context_record = ctx.esp;
  const uint32_t dispatcher_context = base - kUnwindDispatcher;
  if (record == 0) {
    record = base - kUnwindRecord;
    WriteGuest32(record + kExceptionCode, kStatusUnwind);
  }
  uint32_t flags = ReadGuest32(record + kExceptionFlags) | kExceptionUnwinding;
  if (target_frame == 0) flags |= kExceptionExitUnwind;
  WriteGuest32(record + kExceptionFlags, flags);

  for (uint32_t r = ChainHead(ctx); r != target_frame && IsRegistration(r); r = ChainHead(ctx)) {
    const uint32_t args[] = {record, r, context_record, dispatcher_context};
    x86_call(ctx, ReadGuest32(r + 4), args, 4);
    WriteGuest32(ctx.fs_base, ReadGuest32(r));
  }
  ctx.esp = saved_esp;
  return return_value;
}
KERNEL_EXPORT(312, RtlUnwind);

}  // namespace

}  // namespace kernel
