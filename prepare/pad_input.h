#pragma once
// The progress window's gamepad input. Gamepads are not part of the program
// yet: the default source starts the (not yet built) gamepad support and
// reports no buttons; once gamepads exist it reads their face buttons.
#include <cstdint>

inline constexpr uint32_t PadButtonA = 0x1000;
inline constexpr uint32_t PadButtonB = 0x2000;
inline constexpr uint32_t PadButtonX = 0x4000;

class PreparationPadInput {
 public:
  virtual ~PreparationPadInput() = default;
  // Starts the gamepads so that the window can read them.
  virtual void Start() = 0;
  // The face buttons held on any open pad.
  virtual uint32_t HeldButtons() = 0;
};

PreparationPadInput& GetPreparationPadInput();
// Replaces the source (null: the default); the window's tests drive it.
void SetPreparationPadInput(PreparationPadInput* input);
