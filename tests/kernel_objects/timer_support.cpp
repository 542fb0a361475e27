/*
 * Wraps the kernel exports in helpers that pass by-reference arguments through guest memory and
 * check the returned status. The byte count after an ordinal is four per stack argument plus four,
 * so KeSetTimer's four arguments give 20. The flush and drain helpers rely on queue order: their
 * own entry goes in last.
 */
#include "tests/kernel_objects/timer_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/dispatch_level.h"

#include "tests/kernel_objects/environment.h"
#include "tests/support/guest_setup.h"

namespace test {

Pages::Pages() : cells(GuestBlock(16)) {}

uint32_t Pages::Allocate(X86Context& ctx) {
  // Base 0 lets the export choose the address, which it writes back into the same cell.
  Write(cells, 0);
  Write(cells + 4, 0x1000);
  EXPECT_EQ(CallExport(ctx, kNtAllocateVirtualMemory, 24, cells, 0, cells + 4, 0x3000, 4), 0u);
  return Read(cells);
}

void Pages::Free(X86Context& ctx, uint32_t page) {
  Write(cells, page);
  Write(cells + 4, 0);
  EXPECT_EQ(CallExport(ctx, kNtFreeVirtualMemory, 16, cells, cells + 4, 0x8000), 0u);
}

Raised::Raised(X86Context& ctx) : ctx_(ctx), previous_(CallExport(ctx, kKeRaiseIrqlToDpcLevel, 4)) {}

// No destructor does this, so the caller must lower the level itself.
void Raised::Lower() {
  // This export takes its argument in ecx, not on the stack.
  ctx_.ecx = previous_;
  CallExport(ctx_, kKfLowerIrql, 4);
}

bool InLine(uint32_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kernel::DispatchLevelWaiters() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint32_t NewTimer(X86Context& ctx, uint32_t type) {
  const uint32_t timer = GuestBlock(64);
  CallExport(ctx, kKeInitializeTimerEx, 12, timer, type);
  return timer;
}

void FlushTimers(X86Context& ctx) {
  const uint32_t timer = NewTimer(ctx, 0), timeout = GuestBlock(8);
  Write64(timeout, Milliseconds(10000));
  // Absolute due time 0 is already past; the timeout only bounds a hang.
  CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, 0);
  ASSERT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, timer, 0, 0, 0, timeout), 0u);
}

// Call it only after Lower: while raised, the marker cannot run.
void DrainDpcs(X86Context& ctx) {
  const uint32_t marker = GuestBlock(32), record = GuestBlock(64);
  CallExport(ctx, kKeInitializeDpc, 16, marker, Guest().record_dpc, record);
  ASSERT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, marker, 0, 0), 1u);
  ASSERT_TRUE(WaitForWord(record, 1));
}

void RunInChild(const char* test, const wchar_t* variable, const wchar_t* value) {
  const support::ChildRun run = variable ? support::RunTestInChild(test, {{variable, value}})
                                         : support::RunTestInChild(test, {});
  // Exit code 0 alone would also pass when the name matched no test.
  EXPECT_TRUE(run.exit_code == 0 && run.output.find("[  PASSED  ] 1 test") != std::string::npos)
      << "the child ended with " << run.exit_code << ":\n"
      << run.output;
}

}  // namespace test
