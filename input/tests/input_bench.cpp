// Latency from a virtual pad's button change to the guest's XInputGetState
// seeing it, beside the period at which pad reads pump SDL's events (one
// tick of SDL's millisecond clock), both measured in this run. Prints
// "name: value unit" lines; asserts nothing.
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdio>

#include "input/gamepads.h"
#include "input/tests/virtual_pad.h"
#include "input/xapi_devices.h"
#include "input/xapi_overrides.h"
#include "kernel/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChanges = 300;
constexpr uint32_t kStackBase = 0x00100000, kStackTop = 0x00110000;
constexpr uint32_t kReturnAddress = 0x0001102E;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

uint32_t CallOverride(void (*function)(X86Context&, uint8_t*), uint32_t a, uint32_t b) {
  X86Context ctx{};
  ctx.esp = kStackTop - 16;
  for (const uint32_t value : {b, a, kReturnAddress}) {
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, value);
  }
  function(ctx, kernel::GuestBase);
  return ctx.eax;
}

bool SetUpGuest() {
  if (!kernel::ReserveGuestSpace()) return false;
  kernel::InitGuestMemory(0x00010000, 0x00030000);
  uint32_t base = kStackBase, size = kStackTop - kStackBase;
  return kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4) == 0;
}

// The mean time between two steps of SDL's clock.
double TickPeriod() {
  input_test::NextTick();
  const uint64_t first = SDL_GetTicks();
  const auto start = Clock::now();
  for (int i = 0; i < 50; ++i) input_test::NextTick();
  return Microseconds(Clock::now() - start) / double(SDL_GetTicks() - first);
}

}  // namespace

int main() {
  if (!SetUpGuest()) {
    std::fprintf(stderr, "bench: the guest could not be set up\n");
    return 1;
  }
  InitInput();
  input_test::VirtualPad pad;
  const uint32_t handle = [] {
    for (int i = 0; i < 1000; ++i, SDL_Delay(1))
      if (const uint32_t h = CallOverride(sub_004E7C36, xapi::kGamepadDeviceType, 0)) return h;  // XInputOpen
    return 0u;
  }();
  const uint32_t record = kernel::AllocatePool(32, 16);
  if (handle == 0 || record == 0) {
    std::fprintf(stderr, "bench: the virtual pad did not show in port 0\n");
    return 1;
  }
  Clock::duration total{};
  for (int i = 0; i < kChanges; ++i) {
    const bool down = i % 2 == 0;
    const auto start = Clock::now();
    pad.SetButton(SDL_GAMEPAD_BUTTON_SOUTH, down);
    // XInputGetState until the guest's record shows A as it is now.
    while (CallOverride(sub_004E7C98, handle, record) != 0 || (kernel::GuestBase[record + 6] != 0) != down) {
    }
    total += Clock::now() - start;
  }
  std::printf("pad button to XInputGetState: %.1f us\n", Microseconds(total) / kChanges);
  std::printf("pad event pump period (SDL tick): %.1f us\n", TickPeriod());
  return 0;
}
