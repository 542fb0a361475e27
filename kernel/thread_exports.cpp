// The thread exports: creation and end, suspension, APCs, the current
// thread and priorities (stored only; the host schedules its threads itself).
#include <thread>

#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "kernel/thunk.h"

namespace kernel {
namespace {

// The thread behind a KTHREAD address, or null.
Thread* BoundThread(const ObjectRef& object) {
  // The kind check is what makes the downcast valid. The result is a bare pointer that owns
  // nothing, so it is good only while some reference keeps the thread alive. Once a thread has
  // ended, RetireThread binds its KTHREAD to a ForeignThread object, which gives null here.
  return object && object->kind == ObjectKind::Thread ? static_cast<Thread*>(object.get()) : nullptr;
}

// Creates, hands out and starts a thread. The handle and id are written
// before the start, so the new thread may already find them; when the start
// fails they are taken back and nothing of the thread is left.
uint32_t CreateSystemThread(uint32_t thread_handle, uint32_t thread_id, uint32_t stack_size, uint32_t tls_size,
                            uint32_t system_routine, uint32_t start_routine, uint32_t start_context,
                            bool suspended) {
  // Both addresses are checked before anything is created, so this failure has nothing to undo.
  // Zero means the caller doesn't want that value.
  if (!IsOptionalGuestRangeValid(thread_handle, 4) || !IsOptionalGuestRangeValid(thread_id, 4))
    return kStatusAccessViolation;
  // A suspended thread still goes through StartThread below: its host thread starts, but
  // GuestThreadBody waits until the suspend count is back at 0 before it calls guest code.
  ThreadRef thread =
      CreateGuestThread(stack_size, tls_size, system_routine, start_routine, start_context, suspended);
  if (!thread) return kStatusInsufficientResources;
  const uint32_t handle = CreateHandle(thread);
  if (thread_handle) WriteGuest32(thread_handle, handle);
  if (thread_id) WriteGuest32(thread_id, thread->thread_id);
  if (StartThread(thread)) return kStatusSuccess;
  // StartThread has by now freed the guest blocks and zeroed their fields, so the destructor that
  // follows the last reference frees nothing twice.
  CloseHandle(handle);
  if (thread_handle) WriteGuest32(thread_handle, 0);
  return kStatusInsufficientResources;
}

uint32_t PsCreateSystemThread(uint32_t thread_handle, uint32_t thread_id, uint32_t start_routine,
                              uint32_t start_context, bool debugger_thread) {
  // With no system routine, the thread calls start_routine directly with start_context as its one
  // argument.
  return CreateSystemThread(thread_handle, thread_id, 0x10000, 0, 0, start_routine, start_context, false);
}
KERNEL_EXPORT(254, PsCreateSystemThread);

uint32_t PsCreateSystemThreadEx(uint32_t thread_handle, uint32_t thread_extension_size, uint32_t kernel_stack_size,
                                uint32_t tls_data_size, uint32_t thread_id, uint32_t start_routine,
                                uint32_t start_context, bool create_suspended, bool debugger_thread,
                                uint32_t system_routine) {
  // SetUpThreadBlocks adjusts the sizes further: a stack of 0x4000 grows to 0x10000, 0x18000
  // stays, and 5 bytes of TLS become 8. A nonzero system_routine is called instead of
  // start_routine and receives start_routine and start_context as its two arguments.
  return CreateSystemThread(thread_handle, thread_id, kernel_stack_size ? kernel_stack_size : 0x10000,
                            tls_data_size, system_routine, start_routine, start_context, create_suspended);
}
KERNEL_EXPORT(255, PsCreateSystemThreadEx);

// The thread leaves the list, signals its waiters and gives up its own reference before the host
// thread ends. Open handles keep the object and its exit status.
[[noreturn]] void PsTerminateSystemThread(uint32_t exit_status) { ExitGuestThread(exit_status); }
KERNEL_EXPORT(258, PsTerminateSystemThread);

// --- Suspension, APCs and the current thread ------------------------------

uint32_t NtSuspendThread(uint32_t thread_handle, uint32_t previous_suspend_count) {
  // Checked first, so that a bad address leaves the suspend count unchanged.
  if (!IsOptionalGuestRangeValid(previous_suspend_count, 4)) return kStatusAccessViolation;
  // This reference keeps the thread object alive for the whole call, even if its handle is closed
  // meanwhile.
  ObjectRef object = LookupHandle(thread_handle);
  Thread* thread = BoundThread(object);
  if (!thread) return kStatusInvalidHandle;
  // Suspending oneself blocks here until another thread resumes us.
  const int32_t previous = SuspendGuestThread(*thread);
  if (previous_suspend_count) WriteGuest32(previous_suspend_count, uint32_t(previous));
  return kStatusSuccess;
}
KERNEL_EXPORT(231, NtSuspendThread);

uint32_t NtResumeThread(uint32_t thread_handle, uint32_t previous_suspend_count) {
  if (!IsOptionalGuestRangeValid(previous_suspend_count, 4)) return kStatusAccessViolation;
  ObjectRef object = LookupHandle(thread_handle);
  Thread* thread = BoundThread(object);
  if (!thread) return kStatusInvalidHandle;
  // Read before the resume, which returns nothing. A count of 2 is reported as 2 and drops to 1,
  // so the thread stays suspended.
  if (previous_suspend_count) WriteGuest32(previous_suspend_count, uint32_t(thread->suspend_count.load()));
  ResumeGuestThread(*thread);
  return kStatusSuccess;
}
KERNEL_EXPORT(224, NtResumeThread);

int32_t KeSuspendThread(uint32_t kthread) {
  Thread* thread = BoundThread(BindDispatcherObject(kthread));
  // Another thread is not stopped on the spot: its count goes up, and it blocks once it calls
  // WaitWhileSuspended itself.
  return thread ? SuspendGuestThread(*thread) : 0;
}
KERNEL_EXPORT(152, KeSuspendThread);

int32_t KeResumeThread(uint32_t kthread) {
  Thread* thread = BoundThread(BindDispatcherObject(kthread));
  if (!thread) return 0;
  const int32_t previous = thread->suspend_count.load();
  ResumeGuestThread(*thread);
  // A count of 0 or less means running, and is reported as 0.
  return previous >= 1 ? previous : 0;
}
KERNEL_EXPORT(140, KeResumeThread);

// Nothing is alerted: there is no alert state besides APCs.
int32_t KeAlertResumeThread(uint32_t kthread) { return KeResumeThread(kthread); }
KERNEL_EXPORT(92, KeAlertResumeThread);

uint32_t NtYieldExecution() {
  // Yielding is also a suspension point: a thread that loops on this call blocks here after
  // another thread has suspended it.
  WaitWhileSuspended();
  std::this_thread::yield();
  return 0;
}
KERNEL_EXPORT(238, NtYieldExecution);

uint32_t KeGetCurrentThread() {
  const Thread* thread = CurrentThread();
  // A host thread without a kernel thread gets 0.
  return thread ? thread->kthread : 0;
}
KERNEL_EXPORT(104, KeGetCurrentThread);

uint32_t NtQueueApcThread(uint32_t thread_handle, uint32_t apc_routine, uint32_t apc_routine_context,
                          uint32_t apc_status_block, uint32_t apc_reserved) {
  ObjectRef object = LookupHandle(thread_handle);
  Thread* thread = BoundThread(object);
  if (!thread) return kStatusInvalidHandle;
  // The routine doesn't run here. The record joins the end of the target's queue and all waiters
  // are woken; the target later runs its records in order through DeliverApcs, with the last three
  // values as arguments.
  QueueApc(*thread, apc_routine, apc_routine_context, apc_status_block, apc_reserved);
  return kStatusSuccess;
}
KERNEL_EXPORT(206, NtQueueApcThread);

// --- Priorities and floating-point state ----------------------------------

// The priority is only remembered; the exports read and write one field.
int32_t SetPriority(uint32_t kthread, int32_t priority) {
  Thread* thread = BoundThread(BindDispatcherObject(kthread));
  if (!thread) return 0;
  // One atomic exchange, so two callers at once can't both be given the same old value. On a new
  // thread, setting 5 returns 0, and setting 2 after it returns 5.
  return std::atomic_ref<int32_t>(thread->priority).exchange(priority);
}

int32_t KeSetPriorityThread(uint32_t kthread, int32_t priority) { return SetPriority(kthread, priority); }
KERNEL_EXPORT(148, KeSetPriorityThread);

int32_t KeSetBasePriorityThread(uint32_t kthread, int32_t increment) { return SetPriority(kthread, increment); }
KERNEL_EXPORT(143, KeSetBasePriorityThread);

int32_t KeQueryBasePriorityThread(uint32_t kthread) {
  Thread* thread = BoundThread(BindDispatcherObject(kthread));
  // A 0 can be a stored priority or mean that no live thread is bound to the address.
  return thread ? std::atomic_ref<int32_t>(thread->priority).load() : 0;
}
KERNEL_EXPORT(124, KeQueryBasePriorityThread);

uint32_t KeSetDisableBoostThread(uint32_t kthread, uint32_t disable) { return 0; }
KERNEL_EXPORT(144, KeSetDisableBoostThread);

// The memory at `state` is left unwritten, so it holds nothing for a later restore to read.
uint32_t KeSaveFloatingPointState(uint32_t state) { return 0; }
KERNEL_EXPORT(142, KeSaveFloatingPointState);

uint32_t KeRestoreFloatingPointState(uint32_t state) { return 0; }
KERNEL_EXPORT(139, KeRestoreFloatingPointState);

}  // namespace
}  // namespace kernel
