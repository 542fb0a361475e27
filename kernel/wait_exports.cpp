// The wait exports: by handle (Nt) and by dispatcher-header address (Ke).
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/thunk.h"

namespace kernel {
namespace {

// More than the console allows in one wait; a larger count is a wild one.
constexpr uint32_t kMaximumWaitObjects = 64;

// Reads the optional NT time-out behind a pointer; false when the pointer is
// not guest memory.
bool ReadTimeout(uint32_t pointer, int64_t& timeout) {
  if (pointer == 0) {
    timeout = kNoTimeout;
    return true;
  }
  if (!IsGuestRangeValid(pointer, 8)) return false;
  timeout = LoadGuestI64(pointer);
  return true;
}

// The objects behind an array of handles; false when one is not in the table.
bool LookupHandles(uint32_t count, uint32_t handles, std::vector<ObjectRef>& objects) {
  objects.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    ObjectRef object = LookupHandle(ReadGuest32(handles + 4 * i));
    if (!object) return false;
    objects.push_back(std::move(object));
  }
  return true;
}

// Every Nt wait ends here. The references are handed over whole: the wait
// may run APCs (guest code), and no vector of this frame may outlive that.
uint32_t WaitForHandle(uint32_t handle, bool alertable, uint32_t timeout_pointer) {
  int64_t timeout;
  if (!ReadTimeout(timeout_pointer, timeout)) return kStatusAccessViolation;
  std::vector<ObjectRef> objects(1, LookupHandle(handle));
  if (!objects[0]) return kStatusInvalidHandle;
  return WaitForObjects(std::move(objects), false, timeout, alertable);
}

uint32_t NtWaitForSingleObject(uint32_t handle, bool alertable, uint32_t timeout) {
  return WaitForHandle(handle, alertable, timeout);
}
KERNEL_EXPORT(233, NtWaitForSingleObject);

uint32_t NtWaitForSingleObjectEx(uint32_t handle, uint32_t wait_mode, bool alertable, uint32_t timeout) {
  return WaitForHandle(handle, alertable, timeout);
}
KERNEL_EXPORT(234, NtWaitForSingleObjectEx);

uint32_t NtWaitForMultipleObjectsEx(uint32_t count, uint32_t handles, uint32_t wait_type, uint32_t wait_mode,
                                    bool alertable, uint32_t timeout_pointer) {
  if (count > kMaximumWaitObjects) return kStatusInvalidParameter;
  int64_t timeout;
  if (!ReadTimeout(timeout_pointer, timeout)) return kStatusAccessViolation;
  if (count > 0 && !IsGuestRangeValid(handles, 4 * count)) return kStatusAccessViolation;
  std::vector<ObjectRef> objects;
  if (!LookupHandles(count, handles, objects)) return kStatusInvalidHandle;
  return WaitForObjects(std::move(objects), wait_type == 0, timeout, alertable);
}
KERNEL_EXPORT(235, NtWaitForMultipleObjectsEx);

uint32_t NtSignalAndWaitForSingleObjectEx(uint32_t signal_handle, uint32_t wait_handle, uint32_t wait_mode,
                                          bool alertable, uint32_t timeout_pointer) {
  int64_t timeout;
  if (!ReadTimeout(timeout_pointer, timeout)) return kStatusAccessViolation;
  std::vector<ObjectRef> objects(1, LookupHandle(wait_handle));
  ObjectRef signal = LookupHandle(signal_handle);
  if (!signal || !objects[0]) return kStatusInvalidHandle;
  uint32_t status = kStatusSuccess;
  switch (signal->kind) {
    case ObjectKind::Mutant:
      ReleaseMutantObject(*signal, status);
      break;
    case ObjectKind::Semaphore:
      ReleaseSemaphoreObject(*signal, 1, status);
      break;
    case ObjectKind::Event:
      SignalObject(*signal);
      break;
    default:
      return kStatusObjectTypeMismatch;
  }
  if (status != kStatusSuccess) return status;
  signal.reset();
  return WaitForObjects(std::move(objects), false, timeout, alertable);
}
KERNEL_EXPORT(230, NtSignalAndWaitForSingleObjectEx);

// A header address that binds to nothing (0, or not guest memory) is an
// empty entry: a wait-any skips it, a wait-all never succeeds.
uint32_t KeWaitForSingleObject(uint32_t object, uint32_t wait_reason, uint32_t wait_mode, bool alertable,
                               uint32_t timeout_pointer) {
  int64_t timeout;
  if (!ReadTimeout(timeout_pointer, timeout)) return kStatusAccessViolation;
  return WaitForObjects(std::vector<ObjectRef>(1, BindDispatcherObject(object)), false, timeout, alertable);
}
KERNEL_EXPORT(159, KeWaitForSingleObject);

uint32_t KeWaitForMultipleObjects(uint32_t count, uint32_t object_array, uint32_t wait_type, uint32_t wait_reason,
                                  uint32_t wait_mode, bool alertable, uint32_t timeout_pointer,
                                  uint32_t wait_block_array) {
  if (count > kMaximumWaitObjects) return kStatusInvalidParameter;
  int64_t timeout;
  if (!ReadTimeout(timeout_pointer, timeout)) return kStatusAccessViolation;
  if (count > 0 && !IsGuestRangeValid(object_array, 4 * count)) return kStatusAccessViolation;
  std::vector<ObjectRef> objects;
  objects.reserve(count);
  for (uint32_t i = 0; i < count; ++i) objects.push_back(BindDispatcherObject(ReadGuest32(object_array + 4 * i)));
  return WaitForObjects(std::move(objects), wait_type == 0, timeout, alertable);
}
KERNEL_EXPORT(158, KeWaitForMultipleObjects);

}  // namespace
}  // namespace kernel
