// Gamepads through SDL3. Every SDL call and every slot change happens under
// InputMutex; the title's pad hooks run outside it, so a hook may call back
// in. Plug and unplug are seen when a read or the face-button poll pumps
// SDL's event queue, at most once per millisecond.
#include "input/gamepads.h"

#include <SDL3/SDL.h>

#include <cstring>
#include <mutex>

#include "host/log.h"
#include "title/title_descriptor.h"

namespace {

constexpr uint32_t kPorts = 4;

// PadState.buttons bit i comes from SDL button kDigitalButtons[i].
constexpr SDL_GamepadButton kDigitalButtons[8] = {
    SDL_GAMEPAD_BUTTON_DPAD_UP,   SDL_GAMEPAD_BUTTON_DPAD_DOWN,  SDL_GAMEPAD_BUTTON_DPAD_LEFT,
    SDL_GAMEPAD_BUTTON_DPAD_RIGHT, SDL_GAMEPAD_BUTTON_START,     SDL_GAMEPAD_BUTTON_BACK,
    SDL_GAMEPAD_BUTTON_LEFT_STICK, SDL_GAMEPAD_BUTTON_RIGHT_STICK,
};

// PadState.analog 0 to 5 (A, B, X, Y, black, white) from these buttons; the
// guest's black and white buttons sit on the right and left shoulders.
constexpr SDL_GamepadButton kAnalogButtons[6] = {
    SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST,          SDL_GAMEPAD_BUTTON_WEST,
    SDL_GAMEPAD_BUTTON_NORTH, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER,
};

struct FaceButton {
  SDL_GamepadButton button;
  uint32_t bit;
};
constexpr FaceButton kFaceButtons[4] = {
    {SDL_GAMEPAD_BUTTON_SOUTH, PadButtonA},
    {SDL_GAMEPAD_BUTTON_EAST, PadButtonB},
    {SDL_GAMEPAD_BUTTON_WEST, PadButtonX},
    {SDL_GAMEPAD_BUTTON_NORTH, PadButtonY},
};

std::mutex InputMutex;
SDL_Gamepad* GamepadSlots[kPorts] = {};
uint64_t last_pump_tick = 0;
bool input_started = false;

// With InputMutex held.
void OpenGamepad(SDL_JoystickID id) {
  for (SDL_Gamepad* pad : GamepadSlots)
    if (pad && SDL_GetGamepadID(pad) == id) return;
  uint32_t slot = 0;
  while (slot < kPorts && GamepadSlots[slot]) ++slot;
  if (slot == kPorts) return;  // a fifth pad waits until it is plugged in again
  GamepadSlots[slot] = SDL_OpenGamepad(id);
  const char* detail = GamepadSlots[slot] ? SDL_GetGamepadName(GamepadSlots[slot]) : SDL_GetError();
  Log(LogVerbose, "input: controller %d %s: %s", int(slot + 1), GamepadSlots[slot] ? "plugged in" : "failed to open",
      detail ? detail : "");
}

// With InputMutex held.
void PumpGamepadEvents() {
  const uint64_t tick = SDL_GetTicks();
  if (!input_started || tick == last_pump_tick) return;
  last_pump_tick = tick;
  SDL_PumpEvents();
  SDL_Event event;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, 0, 0xFFFF) == 1) {
    if (event.type == SDL_EVENT_GAMEPAD_ADDED) {
      OpenGamepad(event.gdevice.which);
    } else if (event.type == SDL_EVENT_GAMEPAD_REMOVED) {
      for (uint32_t slot = 0; slot < kPorts; ++slot) {
        if (GamepadSlots[slot] && SDL_GetGamepadID(GamepadSlots[slot]) == event.gdevice.which) {
          SDL_CloseGamepad(GamepadSlots[slot]);
          GamepadSlots[slot] = nullptr;
          Log(LogVerbose, "input: controller %d unplugged", int(slot + 1));
        }
      }
    }
  }
}

uint8_t TriggerValue(int16_t axis) { return axis <= 0 ? 0 : uint8_t(axis >> 7); }

}  // namespace

void InitInput() {
  // Held throughout: the started flag is read by every pad read.
  std::lock_guard<std::mutex> lock(InputMutex);
  if (input_started) return;
  SDL_SetHint("SDL_JOYSTICK_THREAD", "1");
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_WGI", "1");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  SDL_SetHint("SDL_XINPUT_ENABLED", "0");
  SDL_SetHint("SDL_JOYSTICK_DIRECTINPUT", "0");
  if (!SDL_Init(SDL_INIT_GAMEPAD)) {
    Log(LogError, "input: SDL failed to start, no controllers: %s", SDL_GetError());
    return;
  }
  const int version = SDL_GetVersion();
  Log(LogVerbose, "input: SDL %d.%d.%d", version / 1000000, (version / 1000) % 1000, version % 1000);
  input_started = true;
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  for (int i = 0; ids && i < count; ++i) OpenGamepad(ids[i]);
  SDL_free(ids);
}

PadState* ReadPadState(PadState* out, uint32_t port) {
  std::memset(out, 0, sizeof *out);
  {
    std::lock_guard<std::mutex> lock(InputMutex);
    PumpGamepadEvents();
    if (port < kPorts && GamepadSlots[port]) {
      SDL_Gamepad* pad = GamepadSlots[port];
      out->connected = 1;
      for (uint32_t i = 0; i < 8; ++i)
        if (SDL_GetGamepadButton(pad, kDigitalButtons[i])) out->buttons |= uint16_t(1u << i);
      for (uint32_t i = 0; i < 6; ++i) out->analog[i] = SDL_GetGamepadButton(pad, kAnalogButtons[i]) ? 255 : 0;
      out->analog[6] = TriggerValue(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER));
      out->analog[7] = TriggerValue(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER));
      // SDL's y axes point down; the guest's point up.
      out->thumb_lx = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX);
      out->thumb_ly = int16_t(~SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY));
      out->thumb_rx = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHTX);
      out->thumb_ry = int16_t(~SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHTY));
    }
  }
  if (CurrentTitle.on_pad_state) CurrentTitle.on_pad_state(port, out);
  return out;
}

void SetPadRumble(uint32_t port, uint16_t left, uint16_t right) {
  if (CurrentTitle.on_rumble) CurrentTitle.on_rumble(port, &left, &right);
  std::lock_guard<std::mutex> lock(InputMutex);
  if (port < kPorts && GamepadSlots[port]) SDL_RumbleGamepad(GamepadSlots[port], left, right, 0);
}

uint32_t GetHeldPadButtons() {
  std::lock_guard<std::mutex> lock(InputMutex);
  PumpGamepadEvents();
  uint32_t held = 0;
  for (SDL_Gamepad* pad : GamepadSlots)
    if (pad)
      for (const FaceButton& face : kFaceButtons)
        if (SDL_GetGamepadButton(pad, face.button)) held |= face.bit;
  return held;
}
