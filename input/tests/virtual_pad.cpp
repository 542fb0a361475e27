/*
 * Drives an SDL virtual joystick shaped as a gamepad through the handle it opens on itself, and
 * takes rumble back through a callback that writes to the pad's atomics. The pad's own address is
 * the callback's user data, so the object must outlive the attachment. Values set here reach
 * readers only at SDL's next update, so callers follow them with NextTick.
 */
#include "input/tests/virtual_pad.h"

namespace input_test {

namespace {

bool SDLCALL Rumble(void* userdata, Uint16 low, Uint16 high) {
  auto* pad = static_cast<VirtualPad*>(userdata);
  pad->low_frequency = low;
  pad->high_frequency = high;
  ++pad->rumbles;
  return true;
}

}  // namespace

VirtualPad::VirtualPad() {
  SDL_VirtualJoystickDesc desc;
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
  desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  desc.name = "Virtual test pad";
  desc.userdata = this;
  desc.Rumble = Rumble;
  id_ = SDL_AttachVirtualJoystick(&desc);
  if (id_ != 0) joystick_ = SDL_OpenJoystick(id_);
}

VirtualPad::~VirtualPad() { Unplug(); }

void VirtualPad::SetButton(SDL_GamepadButton button, bool down) {
  SDL_SetJoystickVirtualButton(joystick_, int(button), down);
}

void VirtualPad::SetAxis(SDL_GamepadAxis axis, int16_t value) {
  SDL_SetJoystickVirtualAxis(joystick_, int(axis), value);
}

void VirtualPad::SetTrigger(SDL_GamepadAxis trigger, int value) {
  // The virtual pad's mapping stretches the joystick's whole axis range over
  // the trigger's 0 to 32767, the way SDL's gamepad layer computes it.
  auto trigger_of = [](int axis) { return int(float(axis + 32768) / 65535.0f * 32767.0f); };
  // A first guess by doubling, which the loops then correct for rounding: 32767 gives 32766, which
  // reads back as 32766, so one step up lands on 32767.
  int axis = value * 2 - 32768;
  while (axis > -32768 && trigger_of(axis) > value) --axis;
  while (axis < 32767 && trigger_of(axis) < value) ++axis;
  SetAxis(trigger, int16_t(axis));
}

void VirtualPad::Unplug() {
  if (!joystick_) return;
  SDL_CloseJoystick(joystick_);
  joystick_ = nullptr;
  SDL_DetachVirtualJoystick(id_);
}

void NextTick() {
  const uint64_t start = SDL_GetTicks();
  while (SDL_GetTicks() == start) SDL_Delay(1);
}

}  // namespace input_test
