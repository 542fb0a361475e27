// The "vertical blank" thread: signals the game's vertical-blank event and
// calls its vertical-blank callback at the display rate the frame cap gives.
// It takes no Direct3D lock; it touches only guest words of the device
// block, the event and its own block.
#include <atomic>
#include <chrono>
#include <thread>

#include "gpu/d3d_device.h"
#include "gpu/device_rules.h"
#include "host/settings.h"
#include "kernel/dispatch_level.h"
#include "kernel/dispatcher.h"
#include "kernel/memory.h"
#include "kernel/objects.h"
#include "runtime/runtime.h"

namespace gpu {

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<bool (*)()> g_predicate{nullptr};

}  // namespace

void SetVerticalBlankPredicate(bool (*predicate)()) { g_predicate.store(predicate); }

void VerticalBlankThread(X86Context& ctx) {
  const uint32_t block = kernel::AllocatePool(12, 16);
  Clock::time_point next = Clock::now();
  uint32_t previous_swap = 0;
  bool poll = false;
  for (;;) {
    const uint32_t rate = VerticalBlankRate(GetSettings().fps_cap);
    next += std::chrono::microseconds(1000000 / rate);
    if (Clock::now() > next) next = Clock::now();
    bool (*predicate)() = g_predicate.load();
    if (poll && predicate) {
      while (Clock::now() < next && !predicate()) std::this_thread::sleep_for(std::chrono::microseconds(500));
      next = std::min(Clock::now(), next);
    } else {
      std::this_thread::sleep_until(next);
    }
    poll = predicate ? !predicate() : false;

    const uint32_t count = kernel::ReadGuest32(device::Address + device::VblankCount) + 1;
    kernel::WriteGuest32(device::Address + device::VblankCount, count);
    const uint32_t swap = kernel::ReadGuest32(device::Address + device::SwapCounter);
    kernel::ObjectRef event = kernel::BindDispatcherObject(device::Address + device::VblankEvent);
    if (event) kernel::SignalObject(*event);
    const uint32_t callback = kernel::ReadGuest32(device::Address + device::VblankCallback);
    if (callback != 0 && block != 0) {
      kernel::WriteGuest32(block, count);
      kernel::WriteGuest32(block + 4, swap);
      kernel::WriteGuest32(block + 8, swap != previous_swap ? 1 : 0);
      x86_call(ctx, callback, &block, 1);
      kernel::RestoreCallbackLevel(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (event) kernel::ResetObject(*event);
    previous_swap = swap;
  }
}

}  // namespace gpu
