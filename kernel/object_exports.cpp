// The object exports: closing and duplicating handles, and the object
// manager's reference functions.
#include <atomic>
#include <mutex>
#include <string>

#include "host/log.h"
#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/thunk.h"

namespace kernel {

uint32_t CreateObjectForGuest(uint32_t handle_pointer, uint32_t attributes, const ObjectRef& object,
                              uint32_t block_size, uint8_t header_type, uint8_t header_words) {
  if (!IsGuestRangeValid(handle_pointer, 4) || !ObjectAttributesReadable(attributes))
    return kStatusAccessViolation;
  std::string name;
  ObjectRef existing = FindObjectByAttributes(attributes, name);
  // Two creations of one name at once: the name table decides which one
  // makes the object; the other opens it.
  if (!existing && !name.empty()) existing = InsertNamedObject(name, object);
  if (existing) {
    WriteGuest32(handle_pointer, CreateHandle(std::move(existing)));
    return kStatusObjectNameExists;
  }
  const uint32_t block = AllocatePool(block_size, 16);
  if (!block) {
    if (!name.empty()) RemoveNamedObject(name, *object);
    return kStatusInsufficientResources;
  }
  StoreGuest8(block + kHeaderType, header_type);
  StoreGuest8(block + 2, header_words);
  WriteGuest32(block + kHeaderSignalState, uint32_t(object->signal_state));
  if (object->kind == ObjectKind::Semaphore) WriteGuest32(block + kHeaderLimit, uint32_t(object->limit));
  RegisterObjectAddress(object, block);
  WriteGuest32(handle_pointer, CreateHandle(object));
  return kStatusSuccess;
}

namespace {

uint32_t NtClose(uint32_t handle) { return CloseHandle(handle) ? kStatusSuccess : kStatusInvalidHandle; }
KERNEL_EXPORT(187, NtClose);

uint32_t NtDuplicateObject(uint32_t source_handle, uint32_t target_handle, uint32_t options) {
  if (!IsGuestRangeValid(target_handle, 4)) return kStatusAccessViolation;
  const uint32_t duplicate = DuplicateHandle(source_handle);
  if (duplicate == 0) return kStatusInvalidHandle;
  WriteGuest32(target_handle, duplicate);
  if (options & 1) CloseHandle(source_handle);  // DUPLICATE_CLOSE_SOURCE
  return kStatusSuccess;
}
KERNEL_EXPORT(197, NtDuplicateObject);

// Objects that the game only knows by handle (files, threads of other
// kinds) get a small guest block on first use, so that it has an address to
// hold; the same block answers every later call.
uint32_t ObReferenceObjectByHandle(uint32_t handle, uint32_t object_type, uint32_t object_pointer) {
  if (!IsGuestRangeValid(object_pointer, 4)) return kStatusAccessViolation;
  ObjectRef object = LookupHandle(handle);
  if (!object) return kStatusInvalidHandle;
  static std::mutex block_mutex;  // two first calls for one object make one block
  std::lock_guard<std::mutex> lock(block_mutex);
  if (object->guest_address == 0) {
    const uint32_t block = AllocatePool(32, 16);
    if (!block) return kStatusInsufficientResources;
    RegisterObjectAddress(object, block);
  }
  WriteGuest32(object_pointer, object->guest_address);
  return kStatusSuccess;
}
KERNEL_EXPORT(246, ObReferenceObjectByHandle);

// The game's lookups by name are for devices this kernel has no objects for.
uint32_t ObReferenceObjectByName(uint32_t object_name, uint32_t attributes, uint32_t object_type,
                                 uint32_t parse_context, uint32_t object_pointer) {
  static std::atomic<int> logged{0};
  if (logged.fetch_add(1) < 8) {
    std::string name;
    if (IsGuestRangeValid(object_name, 8)) {
      const uint16_t length = LoadGuest16(object_name);
      const uint32_t buffer = ReadGuest32(object_name + 4);
      if (IsGuestRangeValid(buffer, length)) name.assign(reinterpret_cast<const char*>(GuestBase + buffer), length);
    }
    Log(LogVerbose, "ObReferenceObjectByName %s", name.c_str());
  }
  return kStatusObjectNameNotFound;
}
KERNEL_EXPORT(247, ObReferenceObjectByName);

uint32_t ObfDereferenceObject(uint32_t object) { return 0; }
KERNEL_EXPORT_FASTCALL(250, ObfDereferenceObject);

}  // namespace
}  // namespace kernel
