#pragma once
// The guest's controllers: the device-type record in the game's data, kept
// up to date from the gamepads, and its watcher's period.
#include <cstdint>

namespace xapi {

// The gamepad device-type record: the connected-ports word, then the
// changed-ports word.
constexpr uint32_t kGamepadDeviceType = 0x4E6814;

// How often the watcher brings the record up to date.
constexpr uint32_t kPortWatchMilliseconds = 250;

}  // namespace xapi
