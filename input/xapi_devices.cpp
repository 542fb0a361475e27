// The XAPI controller overrides: the device-type record in the game's data,
// kept up to date from the gamepads (by XInitDevices, then every 250 ms by
// the port watcher), and the XInput handles that open, read, describe and
// rumble one port. Pads are read and rumbled through the gamepad code, so the
// title's pad hook sees every read.
//
// Lock order: XapiMutex before the gamepad code's InputMutex. The reads of
// XInputGetState, XInputGetCapabilities and XInputSetState happen with
// XapiMutex released.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "host/log.h"
#include "input/gamepads.h"
#include "input/xapi_call.h"
#include "input/xapi_devices.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/objects.h"
#include "runtime/override.h"

namespace xapi {

namespace {

constexpr uint32_t kPorts = 4;
constexpr uint32_t kConnectedWord = kGamepadDeviceType;
constexpr uint32_t kChangedWord = kGamepadDeviceType + 4;

// Further controller state of the game that XInitDevices clears.
struct GuestWords {
  uint32_t address;
  uint32_t size;
};
constexpr GuestWords kClearedAtInit[] = {{kGamepadDeviceType, 8}, {0x4E681C, 4}, {0x4E6798, 8}, {0x4E67A0, 4}};

// The guest's pad state record: a packet number, then the 18-byte gamepad
// block that is bytes 2 to 19 of PadState.
constexpr uint32_t kStateRecordSize = 22;
constexpr uint32_t kGamepadBlockSize = 18;
// The capabilities record: sub-type, a reserved word, a gamepad block of
// what is present, the two motors' ranges.
constexpr uint32_t kCapabilitiesSize = 25;
// The feedback record: status, event handle, and at 66 and 68 the motors.
constexpr uint32_t kFeedbackStatus = 0;
constexpr uint32_t kFeedbackEvent = 4;
constexpr uint32_t kFeedbackLeftMotor = 66;
constexpr uint32_t kFeedbackRightMotor = 68;
constexpr uint32_t kFeedbackSize = 70;

struct XInputHandle {
  uint32_t handle = 0;
  uint32_t port = 0;
  uint32_t packet_number = 0;
  PadState last_state{};
};

std::mutex XapiMutex;
std::unordered_map<uint32_t, XInputHandle> XInputHandles;
bool watcher_started = false;

bool SameState(const PadState& a, const PadState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// With XapiMutex held: the connected-ports word from the pads; each port
// whose bit changed is ORed into the changed-ports word. A guest without the
// record (no game data there) has nothing to keep up to date.
void UpdatePortBits() {
  if (!kernel::IsGuestRangeValid(kGamepadDeviceType, 8)) return;
  uint32_t bits = 0;
  for (uint32_t port = 0; port < kPorts; ++port) {
    PadState state;
    if (ReadPadState(&state, port)->connected) bits |= 1u << port;
  }
  const uint32_t connected = kernel::ReadGuest32(kConnectedWord);
  if (bits == connected) return;
  kernel::WriteGuest32(kChangedWord, kernel::ReadGuest32(kChangedWord) | (connected ^ bits));
  kernel::WriteGuest32(kConnectedWord, bits);
  Log(LogVerbose, "xapi: controller ports now %X", bits);
}

void WatchControllerPorts() {
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPortWatchMilliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now())
      std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    std::lock_guard<std::mutex> lock(XapiMutex);
    UpdatePortBits();
  }
}

// The port of an open handle; false when the handle names no controller.
bool FindPort(uint32_t handle, uint32_t& port) {
  std::lock_guard<std::mutex> lock(XapiMutex);
  const auto entry = XInputHandles.find(handle);
  if (entry == XInputHandles.end()) return false;
  port = entry->second.port;
  return true;
}

}  // namespace

// DWORD XInitDevices(DWORD, PXDEVICE_PREALLOC_TYPE): both arguments ignored.
uint32_t XInitDevices() {
  for (const GuestWords& words : kClearedAtInit)
    if (kernel::IsGuestRangeValid(words.address, words.size)) std::memset(kernel::GuestBase + words.address, 0, words.size);
  std::lock_guard<std::mutex> lock(XapiMutex);
  UpdatePortBits();  // from zero: every connected pad shows as changed
  if (!watcher_started) {
    watcher_started = true;
    std::thread(WatchControllerPorts).detach();
  }
  return kSuccess;
}

// HANDLE XInputOpen(PXPP_DEVICE_TYPE, DWORD port, DWORD slot, PXINPUT_POLLING_PARAMETERS).
uint32_t XInputOpen(uint32_t device_type, uint32_t port) {
  if (device_type != kGamepadDeviceType || port >= kPorts) return 0;
  PadState state;
  if (!ReadPadState(&state, port)->connected) return 0;
  const uint32_t handle = kernel::AllocatePool(16, 16);
  if (handle == 0) return 0;
  std::lock_guard<std::mutex> lock(XapiMutex);
  XInputHandle& entry = XInputHandles[handle];
  entry = {handle, port, 0, {}};
  return handle;
}

// VOID XInputClose(HANDLE). Only handles this code handed out are freed: an
// unknown value may be someone else's pool block.
uint32_t XInputClose(uint32_t handle) {
  bool found;
  {
    std::lock_guard<std::mutex> lock(XapiMutex);
    found = XInputHandles.erase(handle) != 0;
  }
  if (found) kernel::FreePool(handle);
  return kSuccess;
}

// DWORD XInputGetState(HANDLE, PXINPUT_STATE).
uint32_t XInputGetState(uint32_t handle, uint32_t record) {
  uint32_t port;
  if (!FindPort(handle, port)) return kInvalidHandle;
  if (!kernel::IsGuestRangeValid(record, kStateRecordSize)) return kInvalidParameter;
  PadState state;
  ReadPadState(&state, port);
  const bool connected = state.connected != 0;
  std::lock_guard<std::mutex> lock(XapiMutex);
  // Closed by another thread while the pad was read: the device is gone, and
  // a closed handle gets no entry back.
  const auto found = XInputHandles.find(handle);
  if (found == XInputHandles.end()) return kDeviceNotConnected;
  XInputHandle& entry = found->second;
  if (!connected) state = entry.last_state;  // a pad that has gone reports its last state
  if (!SameState(state, entry.last_state)) ++entry.packet_number;
  entry.last_state = state;
  kernel::WriteGuest32(record, entry.packet_number);
  std::memcpy(kernel::GuestBase + record + 4, &state.buttons, kGamepadBlockSize);
  return connected ? kSuccess : kDeviceNotConnected;
}

// DWORD XInputGetCapabilities(HANDLE, PXINPUT_CAPABILITIES).
uint32_t XInputGetCapabilities(uint32_t handle, uint32_t record) {
  uint32_t port;
  if (!FindPort(handle, port)) return kInvalidHandle;
  PadState state;
  if (!ReadPadState(&state, port)->connected) return kDeviceNotConnected;
  if (!kernel::IsGuestRangeValid(record, kCapabilitiesSize)) return kInvalidParameter;
  uint8_t capabilities[kCapabilitiesSize];
  std::memset(capabilities, 0xFF, sizeof capabilities);
  capabilities[0] = 1;  // gamepad
  capabilities[1] = capabilities[2] = 0;
  capabilities[3] = 0xFF;  // every digital button; the upper byte stays 0
  capabilities[4] = 0;
  std::memcpy(kernel::GuestBase + record, capabilities, sizeof capabilities);
  return kSuccess;
}

// DWORD XInputSetState(HANDLE, PXINPUT_FEEDBACK): completes at once, yet
// answers "pending" as the console's does.
uint32_t XInputSetState(uint32_t handle, uint32_t feedback) {
  uint32_t port;
  if (!FindPort(handle, port)) return kInvalidHandle;
  if (!kernel::IsGuestRangeValid(feedback, kFeedbackSize)) return kInvalidParameter;
  SetPadRumble(port, kernel::LoadGuest16(feedback + kFeedbackLeftMotor),
               kernel::LoadGuest16(feedback + kFeedbackRightMotor));
  kernel::WriteGuest32(feedback + kFeedbackStatus, kSuccess);
  if (const uint32_t event = kernel::ReadGuest32(feedback + kFeedbackEvent))
    if (kernel::ObjectRef object = kernel::LookupHandle(event)) kernel::SignalObject(*object);
  return kIoPending;
}

}  // namespace xapi

VARNIX_OVERRIDE(sub_004E6A4C) { xapi::Return(ctx, xapi::XInitDevices(), 8); }

VARNIX_OVERRIDE(sub_004E7C36) {
  xapi::Return(ctx, xapi::XInputOpen(xapi::StackArgument(ctx, 0), xapi::StackArgument(ctx, 1)), 16);
}

VARNIX_OVERRIDE(sub_004E7C8C) { xapi::Return(ctx, xapi::XInputClose(xapi::StackArgument(ctx, 0)), 4); }

VARNIX_OVERRIDE(sub_004E7C98) {
  xapi::Return(ctx, xapi::XInputGetState(xapi::StackArgument(ctx, 0), xapi::StackArgument(ctx, 1)), 8);
}

VARNIX_OVERRIDE(sub_FFFFFC00) {
  xapi::Return(ctx, xapi::XInputGetCapabilities(xapi::StackArgument(ctx, 0), xapi::StackArgument(ctx, 1)), 8);
}

VARNIX_OVERRIDE(sub_004E7D0B) {
  xapi::Return(ctx, xapi::XInputSetState(xapi::StackArgument(ctx, 0), xapi::StackArgument(ctx, 1)), 8);
}
