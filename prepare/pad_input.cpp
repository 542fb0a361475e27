#include "prepare/pad_input.h"

// The gamepad start-up of the host; the gamepad code replaces it.
void InitInput();

namespace {

class GamepadInput final : public PreparationPadInput {
 public:
  void Start() override { InitInput(); }
  // No gamepad code yet: no button is ever held.
  uint32_t HeldButtons() override { return 0; }
};

GamepadInput default_input;
PreparationPadInput* current_input = &default_input;

}  // namespace

PreparationPadInput& GetPreparationPadInput() { return *current_input; }

void SetPreparationPadInput(PreparationPadInput* input) { current_input = input ? input : &default_input; }
