#pragma once
// The guest world of the kernel-object tests: the guest space, the sample
// title's game-code library with its kernel-object routines registered, and
// helpers that call exports the way translated code does.
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

namespace test {

// Guest addresses of the sample library's routines (tests/game/kernel_objects.cpp).
struct Routines {
  uint32_t main, worker, dpc;
  uint32_t return_argument, record_apc, record_dpc, report, suspend_self, alertable_delay, terminate,
      apc_to_continuation, wait_left_by_resume, count_dpc, timer_dpc, free_block_dpc,
      object_dpc, lock_word_dpc, requeue_dpc, remove_dpc;
};
const Routines& Guest();

// Reserves the guest space, loads the library and registers its routines
// (done once for the tests by a gtest environment).
bool SetUpGuest();

// A zeroed pool block of guest memory.
uint32_t GuestBlock(uint32_t size);

// Runs `body` on a host thread with a kernel thread of its own (so that it
// owns mutants and has a KTHREAD and KPCR) and waits until it returns.
void OnKernelThread(const std::function<void(X86Context&)>& body);

// Calls export `ordinal` through its thunk with the arguments on the guest
// stack under a return address, and checks that it popped `pop` bytes, as
// the guest's `ret n` would. Returns eax; edx is left in ctx.
template <typename... A>
uint32_t CallExport(X86Context& ctx, uint32_t ordinal, uint32_t pop, A... args);
uint32_t CallExportWith(X86Context& ctx, uint32_t ordinal, uint32_t pop, const uint32_t* args, uint32_t count);

template <typename... A>
uint32_t CallExport(X86Context& ctx, uint32_t ordinal, uint32_t pop, A... args) {
  const uint32_t values[] = {uint32_t(args)..., 0};
  return CallExportWith(ctx, ordinal, pop, values, sizeof...(A));
}

inline uint32_t Read(uint32_t address) { return kernel::ReadGuest32(address); }
inline void Write(uint32_t address, uint32_t value) { kernel::WriteGuest32(address, value); }
inline void Write64(uint32_t address, int64_t value) {
  Write(address, uint32_t(value));
  Write(address + 4, uint32_t(uint64_t(value) >> 32));
}

// Polls a guest word until it reaches at least `value` or a generous
// deadline passes.
bool WaitForWord(uint32_t address, uint32_t value, int milliseconds = 5000);

// Relative NT time-outs.
constexpr int64_t Milliseconds(int64_t ms) { return -ms * 10'000; }

}  // namespace test
