// The IRQL exports and the time exports, answered from the host's clocks.
// The level lives in the calling thread's KPCR; DISPATCH_LEVEL and above is
// the dispatch-level lock (kernel/dispatch_level.h), so that a raised thread
// keeps DPCs off as on the console.
#include <chrono>
#include <thread>

#include "kernel/clock.h"
#include "kernel/dispatch_level.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "kernel/thunk.h"
#include "kernel/time_fields.h"

namespace kernel {
namespace {

// --- Interrupt request level ----------------------------------------------

// Swaps the calling thread's level; a host thread without kernel thread has
// no KPCR and stays at level 0.
uint8_t ExchangeIrql(uint8_t level) {
  const Thread* thread = CurrentThread();
  if (!thread) return 0;
  const uint8_t previous = LoadGuest8(thread->kpcr + kKpcrIrql);
  IrqlChanged(previous, level);
  StoreGuest8(thread->kpcr + kKpcrIrql, level);
  return previous;
}

uint8_t KfRaiseIrql(uint8_t new_irql) { return ExchangeIrql(new_irql); }
KERNEL_EXPORT_FASTCALL(160, KfRaiseIrql);

uint32_t KfLowerIrql(uint8_t new_irql) {
  ExchangeIrql(new_irql);
  return 0;
}
KERNEL_EXPORT_FASTCALL(161, KfLowerIrql);

uint8_t KeRaiseIrqlToDpcLevel() { return ExchangeIrql(kDispatchLevel); }
KERNEL_EXPORT(129, KeRaiseIrqlToDpcLevel);

uint8_t KeRaiseIrqlToSynchLevel() { return ExchangeIrql(kDispatchLevel); }
KERNEL_EXPORT(130, KeRaiseIrqlToSynchLevel);

uint8_t KeGetCurrentIrql() {
  const Thread* thread = CurrentThread();
  return thread ? LoadGuest8(thread->kpcr + kKpcrIrql) : 0;
}
KERNEL_EXPORT(103, KeGetCurrentIrql);

// DPCs run on a thread of their own; no code ever runs "inside" one.
uint32_t KeIsExecutingDpc() { return 0; }
KERNEL_EXPORT(121, KeIsExecutingDpc);

// --- Time -----------------------------------------------------------------

constexpr uint64_t kPerformanceFrequency = 3'375'000;

uint32_t KeQuerySystemTime(uint32_t current_time) {
  if (IsGuestRangeValid(current_time, 8)) StoreGuest64(current_time, uint64_t(HostSystemTime()));
  return 0;
}
KERNEL_EXPORT(128, KeQuerySystemTime);

// The host clock is never changed.
uint32_t NtSetSystemTime(uint32_t new_time, uint32_t previous_time) {
  if (IsGuestRangeValid(previous_time, 8)) StoreGuest64(previous_time, uint64_t(HostSystemTime()));
  return 0;
}
KERNEL_EXPORT(228, NtSetSystemTime);

uint64_t KeQueryInterruptTime() { return (SteadyNanoseconds() - InterruptTimeOrigin()) / 100; }
KERNEL_EXPORT(125, KeQueryInterruptTime);

uint64_t KeQueryPerformanceCounter() {
  static const uint64_t origin = SteadyNanoseconds();
  const uint64_t ns = SteadyNanoseconds() - origin;
  return ns / 1'000'000'000 * kPerformanceFrequency + ns % 1'000'000'000 * kPerformanceFrequency / 1'000'000'000;
}
KERNEL_EXPORT(126, KeQueryPerformanceCounter);

uint64_t KeQueryPerformanceFrequency() { return kPerformanceFrequency; }
KERNEL_EXPORT(127, KeQueryPerformanceFrequency);

uint32_t KeStallExecutionProcessor(uint32_t microseconds) {
  const uint64_t end = SteadyNanoseconds() + uint64_t(microseconds) * 1000;
  while (SteadyNanoseconds() < end) std::this_thread::yield();
  return 0;
}
KERNEL_EXPORT(151, KeStallExecutionProcessor);

// APC delivery runs guest code that may leave by X86Resume: this frame holds
// nothing that needs destroying.
uint32_t KeDelayExecutionThread(uint32_t wait_mode, bool alertable, uint32_t interval) {
  if (!IsGuestRangeValid(interval, 8)) return kStatusAccessViolation;
  Thread* self = CurrentThread();
  Thread* apc_thread = alertable ? self : nullptr;
  if (apc_thread && DeliverApcs(*apc_thread)) return kStatusUserApc;
  const int64_t timeout = LoadGuestI64(interval);
  const int64_t deadline = TimeoutDeadline(timeout);
  WaitWhileSuspended();
  if (timeout == 0) {
    std::this_thread::yield();
    return 0;
  }
  constexpr int64_t kSliceNs = 2'000'000;
  for (;;) {
    const int64_t left = deadline - int64_t(SteadyNanoseconds());
    if (left <= 0) return 0;
    {
      // A raised thread's sleep lets DPCs run meanwhile.
      DispatchLevelSetAside aside;
      std::this_thread::sleep_for(std::chrono::nanoseconds(left < kSliceNs ? left : kSliceNs));
    }
    if (apc_thread && DeliverApcs(*apc_thread)) return kStatusUserApc;
  }
}
KERNEL_EXPORT(99, KeDelayExecutionThread);

uint32_t RtlTimeFieldsToTime(uint32_t time_fields, uint32_t time) {
  if (!IsGuestRangeValid(time_fields, sizeof(TimeFields)) || !IsGuestRangeValid(time, 8)) return 0;
  TimeFields fields;
  __builtin_memcpy(&fields, GuestBase + time_fields, sizeof fields);
  StoreGuest64(time, uint64_t(TimeFieldsToTime(fields)));
  return 1;
}
KERNEL_EXPORT(304, RtlTimeFieldsToTime);

uint32_t RtlTimeToTimeFields(uint32_t time, uint32_t time_fields) {
  if (!IsGuestRangeValid(time, 8) || !IsGuestRangeValid(time_fields, sizeof(TimeFields))) return 0;
  const TimeFields fields = TimeToTimeFields(LoadGuestI64(time));
  __builtin_memcpy(GuestBase + time_fields, &fields, sizeof fields);
  return 0;
}
KERNEL_EXPORT(305, RtlTimeToTimeFields);

}  // namespace
}  // namespace kernel
