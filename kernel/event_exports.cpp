// The exports of events, mutants and semaphores: creation, initialisation of
// the game's own records, signalling and releasing.
#include <atomic>

#include "host/log.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/thunk.h"

namespace kernel {
namespace {

// Creates, signals, resets and releases the kernel's waitable objects on behalf of the game. The
// Nt functions find their object by handle and the Ke functions by the address of a record in
// guest memory; both then go through the same helpers, such as SignalObject and
// ReleaseMutantObject. The Nt creators fill in a host Object before CreateObjectForGuest publishes
// it. The KeInitialize functions write only the guest record, and the host object is bound by a
// later Ke call, except for a mutant that starts out owned.
constexpr uint32_t kEventSize = 16;
constexpr uint32_t kMutantSize = 32;
constexpr uint32_t kSemaphoreSize = 20;

// What the console's KeInitialize* functions write: a zeroed record with its
// type, size and state, and an empty wait list (both words pointing at the
// list head), which also wipes any binding mark of an earlier object.
bool InitializeRecord(uint32_t record, uint32_t size, uint8_t type, int32_t state) {
  if (!IsGuestRangeValid(record, size)) return false;
  // Zeroing comes first because the stores below fill only part of the record; a semaphore's
  // limit, for one, stays 0 until KeInitializeSemaphore writes it.
  __builtin_memset(GuestBase + record, 0, size);
  StoreGuest8(record + kHeaderType, type);
  // The size is kept in 32-bit words: 16 bytes give 4, a mutant's 32 give 8, a semaphore's 20 give
  // 5.
  StoreGuest8(record + 2, uint8_t(size / 4));
  WriteGuest32(record + kHeaderSignalState, uint32_t(state));
  WriteGuest32(record + kHeaderSerial, record + 8);
  WriteGuest32(record + kHeaderMagic, record + 8);
  return true;
}

// Writes an optional out value; false for a pointer that is not guest memory.
bool StoreOptional(uint32_t pointer, uint32_t value) {
  if (pointer == 0) return true;
  if (!IsGuestRangeValid(pointer, 4)) return false;
  WriteGuest32(pointer, value);
  return true;
}

// --- Events ---------------------------------------------------------------

uint32_t NtCreateEvent(uint32_t event_handle, uint32_t object_attributes, uint32_t event_type, bool initial_state) {
  auto event = std::make_shared<Object>(ObjectKind::Event);
  // Type 0 is the manual-reset event; another value makes an auto-reset one. No lock is needed for
  // these fields, as no other thread can reach the object yet.
  event->manual_reset = event_type == 0;
  event->signal_state = initial_state ? 1 : 0;
  return CreateObjectForGuest(event_handle, object_attributes, event, kEventSize, uint8_t(event_type), 4);
}
KERNEL_EXPORT(189, NtCreateEvent);

uint32_t NtSetEvent(uint32_t event_handle, uint32_t previous_state) {
  // The pointer is tested before the event is touched, so a call that fails with an access
  // violation has not signalled anything.
  if (!IsOptionalGuestRangeValid(previous_state, 4)) return kStatusAccessViolation;
  ObjectRef event = LookupHandle(event_handle);
  if (!event) return kStatusInvalidHandle;
  // SignalObject runs while the arguments are evaluated: the event is signalled even when
  // previous_state is 0 and nothing is stored.
  StoreOptional(previous_state, uint32_t(SignalObject(*event)));
  return kStatusSuccess;
}
KERNEL_EXPORT(225, NtSetEvent);

uint32_t NtClearEvent(uint32_t event_handle) {
  ObjectRef event = LookupHandle(event_handle);
  if (!event) return kStatusInvalidHandle;
  ResetObject(*event);
  return kStatusSuccess;
}
KERNEL_EXPORT(186, NtClearEvent);

uint32_t NtPulseEvent(uint32_t event_handle, uint32_t previous_state) {
  if (!IsOptionalGuestRangeValid(previous_state, 4)) return kStatusAccessViolation;
  ObjectRef event = LookupHandle(event_handle);
  if (!event) return kStatusInvalidHandle;
  StoreOptional(previous_state, uint32_t(PulseObject(*event)));
  return kStatusSuccess;
}
KERNEL_EXPORT(205, NtPulseEvent);

uint32_t KeInitializeEvent(uint32_t event, uint32_t type, uint32_t state) {
  // Only the low byte of the state word counts: 0x100 starts the event unsignalled, 0x101 gives
  // state 1.
  InitializeRecord(event, kEventSize, uint8_t(type), state & 0xFF);
  return 0;
}
KERNEL_EXPORT(108, KeInitializeEvent);

// The Ke functions name objects by header address; a header that binds to
// nothing (0 or not guest memory) changes nothing and reads as state 0.
int32_t KeSetEvent(uint32_t event, uint32_t increment, uint32_t wait) {
  ObjectRef object = BindDispatcherObject(event);
  return object ? SignalObject(*object) : 0;
}
KERNEL_EXPORT(145, KeSetEvent);

uint32_t KeSetEventBoostPriority(uint32_t event, uint32_t thread) {
  if (ObjectRef object = BindDispatcherObject(event)) SignalObject(*object);
  return 0;
}
KERNEL_EXPORT(146, KeSetEventBoostPriority);

int32_t KeResetEvent(uint32_t event) {
  ObjectRef object = BindDispatcherObject(event);
  return object ? ResetObject(*object) : 0;
}
KERNEL_EXPORT(138, KeResetEvent);

int32_t KePulseEvent(uint32_t event, uint32_t increment, uint32_t wait) {
  ObjectRef object = BindDispatcherObject(event);
  return object ? PulseObject(*object) : 0;
}
KERNEL_EXPORT(123, KePulseEvent);

// --- Mutants --------------------------------------------------------------

uint32_t NtCreateMutant(uint32_t mutant_handle, uint32_t object_attributes, bool initial_owner) {
  auto mutant = std::make_shared<Object>(ObjectKind::Mutant);
  if (initial_owner) {
    // Owner, recursion count and state must agree: a mutant held once has state 0 and count 1, a
    // free one has state 1.
    mutant->owner = CurrentOwnerIdentity();
    mutant->recursion_count = 1;
    mutant->signal_state = 0;
  } else {
    mutant->signal_state = 1;
  }
  return CreateObjectForGuest(mutant_handle, object_attributes, mutant, kMutantSize, 2, 8);
}
KERNEL_EXPORT(192, NtCreateMutant);

uint32_t NtReleaseMutant(uint32_t mutant_handle, uint32_t previous_count) {
  if (!IsOptionalGuestRangeValid(previous_count, 4)) return kStatusAccessViolation;
  ObjectRef mutant = LookupHandle(mutant_handle);
  if (!mutant) return kStatusInvalidHandle;
  uint32_t status;
  // The previous count is stored whatever the status turns out to be, unlike in
  // NtReleaseSemaphore. The call also fills in status, so it must come before the return.
  StoreOptional(previous_count, uint32_t(ReleaseMutantObject(*mutant, status)));
  return status;
}
KERNEL_EXPORT(221, NtReleaseMutant);

uint32_t KeInitializeMutant(uint32_t mutant, bool initial_owner) {
  // An unowned mutant is fully described by its record. The record has no owner written to it, so
  // an initially owned one goes on to bind its host object at once.
  if (!InitializeRecord(mutant, kMutantSize, 2, initial_owner ? 0 : 1) || !initial_owner) return 0;
  ObjectRef object = BindDispatcherObject(mutant);
  const uint32_t owner = CurrentOwnerIdentity();
  // Once bound, the object can be reached by other threads through its header, so ownership is set
  // under the dispatcher lock here, which NtCreateMutant does not need.
  std::lock_guard<HostMutex> lock(DispatcherLock());
  object->owner = owner;
  object->recursion_count = 1;
  return 0;
}
KERNEL_EXPORT(110, KeInitializeMutant);

int32_t KeReleaseMutant(uint32_t mutant, uint32_t increment, bool abandoned, bool wait) {
  ObjectRef object = BindDispatcherObject(mutant);
  if (!object) return 0;
  uint32_t status;
  return ReleaseMutantObject(*object, status);
}
KERNEL_EXPORT(131, KeReleaseMutant);

// --- Semaphores -----------------------------------------------------------

uint32_t NtCreateSemaphore(uint32_t semaphore_handle, uint32_t object_attributes, int32_t initial_count,
                           int32_t maximum_count) {
  // Initial 0 with maximum 1 passes; 3 of 2, -1 of 5 and 0 of 0 are refused before anything is
  // allocated.
  if (maximum_count < initial_count || initial_count < 0 || maximum_count < 1) return kStatusInvalidParameter;
  auto semaphore = std::make_shared<Object>(ObjectKind::Semaphore);
  semaphore->signal_state = initial_count;
  semaphore->limit = maximum_count;
  return CreateObjectForGuest(semaphore_handle, object_attributes, semaphore, kSemaphoreSize, 5, 5);
}
KERNEL_EXPORT(193, NtCreateSemaphore);

uint32_t NtReleaseSemaphore(uint32_t semaphore_handle, int32_t release_count, uint32_t previous_count) {
  if (!IsOptionalGuestRangeValid(previous_count, 4)) return kStatusAccessViolation;
  ObjectRef semaphore = LookupHandle(semaphore_handle);
  if (!semaphore) return kStatusInvalidHandle;
  if (semaphore->kind != ObjectKind::Semaphore) return kStatusObjectTypeMismatch;
  uint32_t status;
  const int32_t previous = ReleaseSemaphoreObject(*semaphore, release_count, status);
  // After a failed release the game's word keeps its old value.
  if (status == kStatusSuccess) StoreOptional(previous_count, uint32_t(previous));
  return status;
}
KERNEL_EXPORT(222, NtReleaseSemaphore);

uint32_t KeInitializeSemaphore(uint32_t semaphore, int32_t count, int32_t limit) {
  // The limit must follow InitializeRecord, whose zeroing would wipe it, and is skipped when the
  // record is not guest memory.
  if (InitializeRecord(semaphore, kSemaphoreSize, 5, count)) WriteGuest32(semaphore + kHeaderLimit, uint32_t(limit));
  return 0;
}
KERNEL_EXPORT(112, KeInitializeSemaphore);

int32_t KeReleaseSemaphore(uint32_t semaphore, uint32_t increment, int32_t adjustment, bool wait) {
  ObjectRef object = BindDispatcherObject(semaphore);
  if (!object) return 0;
  uint32_t status;
  const int32_t previous = ReleaseSemaphoreObject(*object, adjustment, status);
  static std::atomic<int> logged{0};
  // The counter moves only on failures, because the status is tested first; it is shared by all
  // semaphores, so the process logs eight such lines at most.
  if (status != kStatusSuccess && logged.fetch_add(1) < 8)
    Log(LogVerbose, "KeReleaseSemaphore %08X over its limit", semaphore);
  return previous;
}
KERNEL_EXPORT(132, KeReleaseSemaphore);

}  // namespace
}  // namespace kernel
