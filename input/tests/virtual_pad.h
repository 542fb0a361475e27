#pragma once
// A gamepad without hardware: SDL's virtual joystick with a gamepad
// description, plugged into the same process as the gamepad code, moved and
// unplugged from the test. Whatever the program rumbles arrives here.
#include <SDL3/SDL.h>

#include <atomic>
#include <cstdint>

namespace input_test {

class VirtualPad {
 public:
  // Plugs the pad in (SDL must be started: InitInput first).
  VirtualPad();
  ~VirtualPad();  // unplugs it when still plugged in
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  bool plugged() const { return joystick_ != nullptr; }
  void SetButton(SDL_GamepadButton button, bool down);
  void SetAxis(SDL_GamepadAxis axis, int16_t value);
  // A trigger that SDL's gamepad reads as `value` (0 to 32767).
  void SetTrigger(SDL_GamepadAxis trigger, int value);
  void Unplug();

  // The last rumble the program asked of this pad.
  std::atomic<uint32_t> low_frequency{0};
  std::atomic<uint32_t> high_frequency{0};
  std::atomic<uint32_t> rumbles{0};

 private:
  SDL_JoystickID id_ = 0;
  SDL_Joystick* joystick_ = nullptr;
};

// Waits until SDL's clock has moved on, so that the next read pumps the
// events and sees what the test just did (reads pump at most once a tick).
void NextTick();

}  // namespace input_test
