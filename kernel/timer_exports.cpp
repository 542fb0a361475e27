// The exports of kernel timers, DPCs and interrupts. There is no interrupt
// source: nothing is ever connected, and the interrupt functions only answer.
#include "kernel/dispatch_level.h"
#include "kernel/dispatcher.h"
#include "kernel/dpc.h"
#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "kernel/thunk.h"
#include "kernel/timers.h"
#include "runtime/runtime.h"

namespace kernel {
namespace {

// --- Timers ---------------------------------------------------------------

// A state byte for the game.
void StoreGuestState(uint32_t address, int32_t state) {
  GuestMemoryGuard memory;
  if (IsGuestRangeValid(address, 1)) StoreGuest8(address, state > 0 ? 1 : 0);
}

// A KTIMER is its address: made anew where a timer is, it is that timer
// still, disarmed and cleared. So a cancel of the address ends whatever a
// DPC that makes its own timer anew armed. The header's binding mark stays
// in place throughout: a call that names the address meanwhile finds the
// same timer, never a new object.
uint32_t KeInitializeTimerEx(uint32_t timer, uint32_t type) {
  if (!IsGuestRangeValid(timer, kTimerSize)) return 0;
  DispatchLevelCall level;
  ObjectRef object = BoundObject(timer);
  if (object && object->kind == ObjectKind::Timer) {
    ReinitializeTimer(*object, type == 0);
  } else if (object) {
    UnbindObjectAddress(timer);
    object = nullptr;
  }
  GuestMemoryGuard memory;
  if (!IsGuestRangeValid(timer, kTimerSize)) return 0;
  __builtin_memset(GuestBase + timer, 0, kHeaderSerial);
  __builtin_memset(GuestBase + timer + kHeaderLimit, 0, kTimerSize - kHeaderLimit);
  StoreGuest8(timer + kHeaderType, uint8_t(type + 8));
  StoreGuest8(timer + 2, kTimerSize / 4);
  if (object) {
    // The same binding; its mark written again where the game cleared it.
    RegisterObjectAddress(object, timer);
  } else {
    WriteGuest32(timer + kHeaderSerial, timer + 8);
    WriteGuest32(timer + kHeaderMagic, timer + 8);
  }
  return 0;
}
KERNEL_EXPORT(113, KeInitializeTimerEx);

// Re-arming replaces the earlier arming; the answer says whether there was
// one. The arming writes the KTIMER's DPC and period words.
bool KeSetTimerEx(uint32_t timer, int64_t due_time, int32_t period, uint32_t dpc) {
  ObjectRef object = BindDispatcherObject(timer);
  if (!object || !IsGuestRangeValid(timer, kTimerSize)) return false;
  return SetTimer(object, due_time, period, dpc, nullptr, 0, 0);
}
KERNEL_EXPORT(150, KeSetTimerEx);

bool KeSetTimer(uint32_t timer, int64_t due_time, uint32_t dpc) {
  ObjectRef object = BindDispatcherObject(timer);
  if (!object) return false;
  return SetTimer(object, due_time, 0, dpc, nullptr, 0, 0);
}
KERNEL_EXPORT(149, KeSetTimer);

// Comes wholly before or after a pass of the "dpc" thread: once it has
// returned no DPC of the timer runs, and none starts after, so the game may
// free the block at once.
bool KeCancelTimer(uint32_t timer) {
  ObjectRef object = BindDispatcherObject(timer);
  return object && CancelTimer(*object);
}
KERNEL_EXPORT(97, KeCancelTimer);

uint32_t NtCreateTimer(uint32_t timer_handle, uint32_t object_attributes, uint32_t timer_type) {
  auto timer = std::make_shared<Object>(ObjectKind::Timer);
  timer->manual_reset = timer_type == 0;
  return CreateObjectForGuest(timer_handle, object_attributes, timer, kTimerSize, uint8_t((timer_type & 1) + 8),
                              kTimerSize / 4);
}
KERNEL_EXPORT(194, NtCreateTimer);

uint32_t NtSetTimerEx(uint32_t timer_handle, uint32_t due_time, uint32_t timer_apc_routine, uint32_t apc_mode,
                      uint32_t timer_context, bool resume_timer, int32_t period, uint32_t previous_state) {
  if (!IsGuestRangeValid(due_time, 8) || !IsOptionalGuestRangeValid(previous_state, 1))
    return kStatusAccessViolation;
  ObjectRef timer = LookupHandle(timer_handle);
  if (!timer) return kStatusInvalidHandle;
  if (timer->kind != ObjectKind::Timer) return kStatusObjectTypeMismatch;
  // The APC goes to the thread that armed the timer, at its next alertable wait.
  const ThreadRef apc_thread = timer_apc_routine ? CurrentThreadRef() : nullptr;
  int32_t state = 0;
  SetTimer(timer, LoadGuestI64(due_time), period, 0, apc_thread, timer_apc_routine, timer_context, &state);
  if (previous_state) StoreGuestState(previous_state, state);
  return kStatusSuccess;
}
KERNEL_EXPORT(229, NtSetTimerEx);

uint32_t NtCancelTimer(uint32_t timer_handle, uint32_t current_state) {
  if (!IsOptionalGuestRangeValid(current_state, 1)) return kStatusAccessViolation;
  ObjectRef timer = LookupHandle(timer_handle);
  if (!timer) return kStatusInvalidHandle;
  int32_t state;
  {
    DispatchLevelCall level;
    CancelTimer(*timer);
    std::lock_guard<HostMutex> lock(DispatcherLock());
    state = timer->signal_state;
  }
  if (current_state) StoreGuestState(current_state, state);
  return kStatusSuccess;
}
KERNEL_EXPORT(185, NtCancelTimer);

// --- DPCs -----------------------------------------------------------------

uint32_t KeInitializeDpc(uint32_t dpc, uint32_t deferred_routine, uint32_t deferred_context) {
  InitializeDpc(dpc, deferred_routine, deferred_context);
  return 0;
}
KERNEL_EXPORT(107, KeInitializeDpc);

// Inserted makes a second insert before the DPC runs a no-op; the "dpc"
// thread clears it just before the routine starts.
bool KeInsertQueueDpc(uint32_t dpc, uint32_t system_argument1, uint32_t system_argument2) {
  return InsertQueueDpc(dpc, system_argument1, system_argument2);
}
KERNEL_EXPORT(119, KeInsertQueueDpc);

// An answer of 1 takes the queued DPC out: its routine does not run.
uint8_t KeRemoveQueueDpc(uint32_t dpc) { return RemoveQueueDpc(dpc); }
KERNEL_EXPORT(137, KeRemoveQueueDpc);

// --- Interrupts -----------------------------------------------------------

uint32_t KeInitializeInterrupt(uint32_t interrupt, uint32_t service_routine, uint32_t service_context,
                               uint32_t vector, uint32_t irql, uint32_t interrupt_mode, uint32_t share_vector) {
  return 0;
}
KERNEL_EXPORT(109, KeInitializeInterrupt);

uint32_t KeConnectInterrupt(uint32_t interrupt) { return 1; }
KERNEL_EXPORT(98, KeConnectInterrupt);

uint32_t KeDisconnectInterrupt(uint32_t interrupt) { return 1; }
KERNEL_EXPORT(100, KeDisconnectInterrupt);

uint32_t HalGetInterruptVector(uint32_t bus_interrupt_level, uint32_t irql) {
  if (IsGuestRangeValid(irql, 1)) StoreGuest8(irql, uint8_t(bus_interrupt_level));
  return bus_interrupt_level + 48;
}
KERNEL_EXPORT(44, HalGetInterruptVector);

// With no interrupt to hold off, synchronising is calling the routine at once.
uint8_t KeSynchronizeExecution(X86Context& ctx, uint32_t interrupt, uint32_t synchronize_routine,
                               uint32_t synchronize_context) {
  const uint32_t args[] = {synchronize_context};
  return uint8_t(x86_call(ctx, synchronize_routine, args, 1));
}
KERNEL_EXPORT(153, KeSynchronizeExecution);

}  // namespace
}  // namespace kernel
