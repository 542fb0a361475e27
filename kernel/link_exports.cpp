// Drive letters and other symbolic links made, removed and read by the game.
#include <cstring>

#include "kernel/devices.h"
#include "kernel/files.h"
#include "kernel/guest_check.h"
#include "kernel/thunk.h"

namespace kernel {

namespace {

uint32_t IoCreateSymbolicLink(uint32_t link_name, uint32_t device_name) {
  std::string name, target;
  if (!TryReadGuestAnsiString(link_name, name) || !TryReadGuestAnsiString(device_name, target))
    return kStatusAccessViolation;
  CreateLink(name, target);
  return kStatusSuccess;
}
KERNEL_EXPORT(67, IoCreateSymbolicLink);

uint32_t IoDeleteSymbolicLink(uint32_t link_name) {
  std::string name;
  if (!TryReadGuestAnsiString(link_name, name)) return kStatusAccessViolation;
  return DeleteLink(name) ? kStatusSuccess : kStatusObjectNameNotFound;
}
KERNEL_EXPORT(69, IoDeleteSymbolicLink);

// The target is looked up once, here, and stored in the new Link object, so
// NtQuerySymbolicLinkObject answers from the handle without another lookup by name.
uint32_t NtOpenSymbolicLinkObject(uint32_t handle_out, uint32_t attributes) {
  std::string name;
  uint32_t root;  // not used: link names are absolute
  if (!ReadObjectName(attributes, name, root) || !IsGuestRangeValid(handle_out, 4)) return kStatusAccessViolation;
  std::string target = LookupLink(name);
  // An empty string is the only sign of a missing link, so a link with an empty target could not
  // be opened either.
  if (target.empty()) return kStatusObjectNameNotFound;
  WriteGuest32(handle_out, CreateHandle(std::make_shared<Link>(std::move(target))));
  return kStatusSuccess;
}
KERNEL_EXPORT(203, NtOpenSymbolicLinkObject);

uint32_t NtQuerySymbolicLinkObject(uint32_t handle, uint32_t link_target, uint32_t returned_length) {
  const ObjectRef object = LookupHandle(handle);
  // The kind must be checked before the cast below, since a handle may name another type of
  // object.
  if (!object || object->kind != ObjectKind::Link) return kStatusInvalidHandle;
  const std::string& target = static_cast<const Link&>(*object).target;
  if (!IsGuestRangeValid(link_target, 8) || !IsOptionalGuestRangeValid(returned_length, 4))
    return kStatusAccessViolation;
  // Written before the capacity check, so a caller whose buffer is too small still learns the
  // size: a 30-byte target with capacity 16 stores 30 here, then fails.
  if (returned_length) WriteGuest32(returned_length, uint32_t(target.size()));
  // The guest string holds its length at +0, capacity at +2 and buffer address at +4. Passing this
  // test also means the size fits the 16-bit length stored below.
  if (target.size() > LoadGuest16(link_target + 2)) return kStatusBufferTooSmall;
  const uint32_t buffer = ReadGuest32(link_target + 4);
  if (!target.empty()) {
    if (!IsGuestRangeValid(buffer, uint32_t(target.size()))) return kStatusAccessViolation;
    // No terminating zero is copied or counted.
    std::memcpy(GuestBase + buffer, target.data(), target.size());
  }
  StoreGuest16(link_target, uint16_t(target.size()));
  return kStatusSuccess;
}
KERNEL_EXPORT(215, NtQuerySymbolicLinkObject);

}  // namespace

}  // namespace kernel
