// The driver side of the I/O manager and two object-manager references. The
// game's own drivers never run here: building or sending a request fails,
// queue operations succeed without effect. NtUserIoApcDispatcher is the one
// with work to do: it completes the game's asynchronous file requests.
#include <cstring>

#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "kernel/rtl_status.h"
#include "kernel/thunk.h"
#include "runtime/runtime.h"

namespace kernel {

namespace {

constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kFirstErrorStatus = 0xC0000000;

uint32_t ObReferenceObjectByPointer(uint32_t object, uint32_t type) { return 0; }
KERNEL_EXPORT(248, ObReferenceObjectByPointer);

uint32_t ObfReferenceObject(uint32_t object) { return 0; }
KERNEL_EXPORT_FASTCALL(251, ObfReferenceObject);

uint32_t IoCreateDevice(uint32_t driver, uint32_t extension_size, uint32_t name, uint32_t type,
                        uint32_t exclusive, uint32_t device) {
  return kStatusUnsuccessful;
}
KERNEL_EXPORT(65, IoCreateDevice);

uint32_t IoInvalidDeviceRequest(uint32_t device, uint32_t request) { return kStatusInvalidDeviceRequest; }
KERNEL_EXPORT(74, IoInvalidDeviceRequest);

// No request is built: the null request pointer.
uint32_t IoBuildSynchronousFsdRequest(uint32_t major, uint32_t device, uint32_t buffer, uint32_t length,
                                      uint32_t offset, uint32_t event, uint32_t status_block) {
  return 0;
}
KERNEL_EXPORT(62, IoBuildSynchronousFsdRequest);

uint32_t IoSynchronousFsdRequest(uint32_t major, uint32_t device, uint32_t buffer, uint32_t length,
                                 uint32_t offset) {
  return kStatusUnsuccessful;
}
KERNEL_EXPORT(85, IoSynchronousFsdRequest);

// Fails, but leaves the output zeroed and the returned length 0 for a caller
// that reads them regardless.
uint32_t IoSynchronousDeviceIoControlRequest(uint32_t control_code, uint32_t device, uint32_t input,
                                             uint32_t input_length, uint32_t output, uint32_t output_length,
                                             uint32_t returned_length, uint8_t internal) {
  if (IsGuestRangeValid(output, output_length)) std::memset(GuestBase + output, 0, output_length);
  if (IsGuestRangeValid(returned_length, 4)) WriteGuest32(returned_length, 0);
  return kStatusUnsuccessful;
}
KERNEL_EXPORT(84, IoSynchronousDeviceIoControlRequest);

uint32_t IoStartPacket(uint32_t device, uint32_t request, uint32_t key) { return 0; }
KERNEL_EXPORT(83, IoStartPacket);

uint32_t IoStartNextPacket(uint32_t device) { return 0; }
KERNEL_EXPORT(81, IoStartNextPacket);

uint32_t IoMarkIrpMustComplete(uint32_t request) { return 0; }
KERNEL_EXPORT(359, IoMarkIrpMustComplete);

uint32_t IofCallDriver(uint32_t device, uint32_t request) { return kStatusUnsuccessful; }
KERNEL_EXPORT_FASTCALL(86, IofCallDriver);

uint32_t IofCompleteRequest(uint32_t request, uint32_t boost) { return 0; }
KERNEL_EXPORT_FASTCALL(87, IofCompleteRequest);

uint32_t IoDismountVolume(uint32_t device) { return 0; }
KERNEL_EXPORT(90, IoDismountVolume);

uint32_t IoDismountVolumeByName(uint32_t name) { return 0; }
KERNEL_EXPORT(91, IoDismountVolumeByName);

// The APC routine of the game's asynchronous reads and writes; its context is
// the game's completion routine (error code, bytes transferred, status block).
uint32_t NtUserIoApcDispatcher(X86Context& ctx, uint32_t completion_routine, uint32_t status_block,
                               uint32_t reserved) {
  // A status block the guest does not have: the routine is not called.
  if (!IsGuestRangeValid(status_block, 8)) return kStatusAccessViolation;
  const uint32_t status = ReadGuest32(status_block);
  const bool failed = status >= kFirstErrorStatus;
  const uint32_t args[] = {failed ? NtStatusToDosError(status) : 0,
                           failed ? 0 : ReadGuest32(status_block + 4), status_block};
  x86_call(ctx, completion_routine, args, 3);
  return 0;
}
KERNEL_EXPORT(232, NtUserIoApcDispatcher);

}  // namespace

}  // namespace kernel
