// The interlocked exports: atomic operations on guest words (the host's
// locked instructions, sequentially consistent) and the lock-free list
// exports (one mutex among the three). Their first two arguments come in ecx
// and edx. A target that is not guest memory would fault on the console; here
// it stops the game through x86_trap, which writes the crash report.
#include "host/log.h"
#include "kernel/memory.h"
#include "kernel/rtl_guest_space.h"
#include "kernel/rtl_memory.h"
#include "kernel/thunk.h"
#include "runtime/x86.h"

namespace kernel {
namespace {

[[noreturn]] void WildTarget(X86Context& ctx, const char* what, uint32_t address) {
  Log(LogError, "rtl: %s on %08X, which is not (or leads to what is not) guest memory", what, address);
  x86_trap(ctx, ReadGuest32(ctx.esp), "interlocked operation on an invalid address");
}

int32_t ExchangeAdd(X86Context& ctx, const char* what, uint32_t address, int32_t addend) {
  int32_t old;
  if (!rtl::InterlockedExchangeAdd(GuestSpace(), address, addend, old)) WildTarget(ctx, what, address);
  return old;
}

int32_t InterlockedIncrement(X86Context& ctx, uint32_t addend) {
  return int32_t(uint32_t(ExchangeAdd(ctx, "InterlockedIncrement", addend, 1)) + 1);
}
KERNEL_EXPORT_FASTCALL(53, InterlockedIncrement);

int32_t InterlockedDecrement(X86Context& ctx, uint32_t addend) {
  return int32_t(uint32_t(ExchangeAdd(ctx, "InterlockedDecrement", addend, -1)) - 1);
}
KERNEL_EXPORT_FASTCALL(52, InterlockedDecrement);

int32_t InterlockedExchangeAdd(X86Context& ctx, uint32_t addend, int32_t increment) {
  return ExchangeAdd(ctx, "InterlockedExchangeAdd", addend, increment);
}
KERNEL_EXPORT_FASTCALL(55, InterlockedExchangeAdd);

int32_t InterlockedExchange(X86Context& ctx, uint32_t target, int32_t value) {
  int32_t old;
  if (!rtl::InterlockedExchange(GuestSpace(), target, value, old)) WildTarget(ctx, "InterlockedExchange", target);
  return old;
}
KERNEL_EXPORT_FASTCALL(54, InterlockedExchange);

int32_t InterlockedCompareExchange(X86Context& ctx, uint32_t destination, int32_t exchange, int32_t comparand) {
  int32_t old;
  if (!rtl::InterlockedCompareExchange(GuestSpace(), destination, exchange, comparand, old))
    WildTarget(ctx, "InterlockedCompareExchange", destination);
  return old;
}
KERNEL_EXPORT_FASTCALL(51, InterlockedCompareExchange);

uint32_t InterlockedPushEntrySList(X86Context& ctx, uint32_t list_head, uint32_t list_entry) {
  uint32_t previous;
  if (!rtl::PushEntrySList(GuestSpace(), list_head, list_entry, previous)) {
    Log(LogError, "rtl: InterlockedPushEntrySList of entry %08X", list_entry);
    WildTarget(ctx, "InterlockedPushEntrySList", list_head);
  }
  return previous;
}
KERNEL_EXPORT_FASTCALL(58, InterlockedPushEntrySList);

uint32_t InterlockedPopEntrySList(X86Context& ctx, uint32_t list_head) {
  uint32_t first;
  if (!rtl::PopEntrySList(GuestSpace(), list_head, first)) WildTarget(ctx, "InterlockedPopEntrySList", list_head);
  return first;
}
KERNEL_EXPORT_FASTCALL(57, InterlockedPopEntrySList);

uint32_t InterlockedFlushSList(X86Context& ctx, uint32_t list_head) {
  uint32_t first;
  if (!rtl::FlushSList(GuestSpace(), list_head, first)) WildTarget(ctx, "InterlockedFlushSList", list_head);
  return first;
}
KERNEL_EXPORT_FASTCALL(56, InterlockedFlushSList);

}  // namespace
}  // namespace kernel
