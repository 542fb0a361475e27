#include "input/tests/pad_fixture.h"

#include <SDL3/SDL.h>

#include "title/title_descriptor.h"

namespace input_test {

namespace {

// These tests see the gamepads as they are: the title's pad hook (which
// always reports a pad in port 0 and adds keyboard play) is off here and is
// tested with the title layer.
class WithoutTitlePadHook : public ::testing::Environment {
 public:
  void SetUp() override { CurrentTitle.on_pad_state = nullptr; }
};

const auto* const g_without_title_pad_hook = ::testing::AddGlobalTestEnvironment(new WithoutTitlePadHook);

}  // namespace

PadState ReadPort(uint32_t port) {
  NextTick();
  PadState state;
  ReadPadState(&state, port);
  return state;
}

uint32_t ConnectedPorts() {
  NextTick();
  uint32_t bits = 0;
  for (uint32_t port = 0; port < 4; ++port) {
    PadState state;
    if (ReadPadState(&state, port)->connected) bits |= 1u << port;
  }
  return bits;
}

bool WaitFor(const std::function<bool()>& condition, int milliseconds) {
  const uint64_t end = SDL_GetTicks() + uint64_t(milliseconds);
  while (SDL_GetTicks() < end) {
    if (condition()) return true;
    SDL_Delay(5);
  }
  return condition();
}

}  // namespace input_test
