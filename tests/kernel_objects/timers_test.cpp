// Timers and DPCs: arming, re-arming, cancelling, periods, the "dpc" thread's
// order and the Inserted flag, timer APCs, and the interrupt exports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kernel/clock.h"
#include "kernel/dispatcher.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "kernel/timers.h"
#include "tests/kernel_objects/environment.h"

namespace {

using namespace test;
using kernel::ObjectRef;

enum : uint32_t {
  kHalGetInterruptVector = 44,
  kKeCancelTimer = 97,
  kKeConnectInterrupt = 98,
  kKeDelayExecutionThread = 99,
  kKeDisconnectInterrupt = 100,
  kKeInitializeDpc = 107,
  kKeInitializeEvent = 108,
  kKeInitializeInterrupt = 109,
  kKeInitializeTimerEx = 113,
  kKeInsertQueueDpc = 119,
  kKeRemoveQueueDpc = 137,
  kKeSetEvent = 145,
  kKeSetTimer = 149,
  kKeSetTimerEx = 150,
  kKeSynchronizeExecution = 153,
  kNtCancelTimer = 185,
  kNtCreateEvent = 189,
  kNtCreateTimer = 194,
  kNtSetTimerEx = 229,
};

// Polls a guest word until it reaches `value` or a generous deadline passes.
bool WaitForWord(uint32_t address, uint32_t value, int milliseconds = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (Read(address) < value) {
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

int64_t Split(int64_t due, uint32_t& high) {
  high = uint32_t(uint64_t(due) >> 32);
  return uint32_t(due);
}

TEST(Timers, RearmingReplacesTheFirstArming) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 0);
    uint32_t high;
    const uint32_t soon = uint32_t(Split(Milliseconds(30), high));
    EXPECT_EQ(CallExport(ctx, kKeSetTimer, 20, timer, soon, high, 0), 0u) << "a fresh timer was not armed";
    const uint32_t later = uint32_t(Split(Milliseconds(5000), high));
    EXPECT_EQ(CallExport(ctx, kKeSetTimer, 20, timer, later, high, 0), 1u);
    const ObjectRef object = kernel::BindDispatcherObject(timer);
    EXPECT_EQ(kernel::WaitForObjects({object}, false, Milliseconds(150), false), kernel::kStatusTimeout)
        << "the first due time no longer fires";
    EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 1u);
    EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 0u);
  });
}

TEST(Timers, OneShotNotificationTimerStaysSignalled) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 0);
    // Absolute due time 0 lies in the past: it fires at once.
    EXPECT_EQ(CallExport(ctx, kKeSetTimerEx, 24, timer, 0, 0, 0, 0), 0u);
    const ObjectRef object = kernel::BindDispatcherObject(timer);
    EXPECT_EQ(kernel::WaitForObjects({object}, false, Milliseconds(5000), false), 0u);
    EXPECT_EQ(kernel::WaitForObjects({object}, false, Milliseconds(5000), false), 0u) << "still signalled";
    EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 0u) << "a fired one-shot timer is no longer armed";
    EXPECT_EQ(object->signal_state, 1) << "cancelling does not clear it";
    EXPECT_EQ(Read(timer + 4), 1u) << "the state is mirrored into the KTIMER";
  });
}

TEST(Timers, PeriodicTimerQueuesItsDpcWithTheSystemTime) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 1);
    const uint32_t dpc = GuestBlock(32);
    const uint32_t record = GuestBlock(4096);
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
    uint32_t high;
    const uint32_t low = uint32_t(Split(Milliseconds(16), high));
    const uint64_t before = uint64_t(kernel::HostSystemTime());
    ASSERT_EQ(CallExport(ctx, kKeSetTimerEx, 24, timer, low, high, 16, dpc), 0u);
    EXPECT_EQ(Read(timer + 32), dpc);
    EXPECT_EQ(Read(timer + 36), 16u);
    ASSERT_TRUE(WaitForWord(record, 4)) << "a 16 ms period fires again and again";
    EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 1u) << "a periodic timer stays armed";
    EXPECT_EQ(Read(record + 4), dpc) << "the routine gets its KDPC";
    const uint64_t fired = Read(record + 8) | uint64_t(Read(record + 12)) << 32;
    EXPECT_GE(fired, before + 100'000) << "system time at expiry, at least the first period later";
    EXPECT_LT(fired, before + 100'000'000);
  });
}

TEST(Dpcs, RunInQueueOrderAndInsertedRefusesASecondInsert) {
  OnKernelThread([](X86Context& ctx) {
    // Hold the "dpc" thread in a first DPC, so the others stay queued.
    const uint32_t gate = GuestBlock(16);
    CallExport(ctx, kKeInitializeEvent, 16, gate, 0, 0);
    const uint32_t blocker = GuestBlock(32);
    CallExport(ctx, kKeInitializeDpc, 16, blocker, Guest().wait_dpc, gate);
    ASSERT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, blocker, 0, 0), 1u);

    const uint32_t record = GuestBlock(4096);
    uint32_t dpcs[3];
    for (uint32_t& dpc : dpcs) {
      dpc = GuestBlock(32);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
    }
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[0], 10, 11), 1u);
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[0], 12, 13), 0u) << "already inserted";
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[1], 20, 21), 1u);
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[2], 30, 31), 1u);
    EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, dpcs[2]), 1u);
    EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, dpcs[2]), 0u);
    CallExport(ctx, kKeSetEvent, 16, gate, 0, 0);

    ASSERT_TRUE(WaitForWord(record, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Read(record), 3u) << "the refused insert did not queue it twice";
    const uint32_t expected[][3] = {{dpcs[0], 10, 11}, {dpcs[1], 20, 21}, {dpcs[2], 30, 31}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(Read(record + 4 + 12 * i + 4 * j), expected[i][j]) << i << "," << j;
    EXPECT_EQ(kernel::GuestBase[dpcs[0] + 2], 0) << "Inserted is cleared before the routine runs";
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[0], 0, 0), 1u) << "and a new insert is accepted";
    ASSERT_TRUE(WaitForWord(record, 4));
  });
}

TEST(TimerExports, HandleTimersWithApcsAndTheirStates) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(256);
    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, block, 0, 0, 0), 0u);
    Write64(block + 8, Milliseconds(10));
    Write(block + 16, 0xAA);
    EXPECT_EQ(CallExport(ctx, kNtSetTimerEx, 36, Read(block), block + 8, 0, 0, 0, 0, 0, block + 16), 0xC0000024u);
    EXPECT_EQ(Read(block + 16), 0xAAu) << "nothing written for an event";

    // The APC of a handle timer reaches the arming thread at its alertable delay.
    ASSERT_EQ(CallExport(ctx, kNtCreateTimer, 16, block + 4, 0, 0), 0u);
    const uint32_t record = GuestBlock(256);
    ASSERT_EQ(CallExport(ctx, kNtSetTimerEx, 36, Read(block + 4), block + 8, Guest().record_apc, 0, record, 0, 0,
                         block + 16),
              0u);
    EXPECT_EQ(Read(block + 16) & 0xFF, 0u) << "previous state: not signalled";
    Write64(block + 24, Milliseconds(5000));
    EXPECT_EQ(CallExport(ctx, kKeDelayExecutionThread, 16, 1, 1, block + 24), 0xC0u);
    EXPECT_EQ(Read(record), 1u);
    const int64_t fired = int64_t(Read(record + 4) | uint64_t(Read(record + 8)) << 32);
    EXPECT_LT(std::abs(kernel::HostSystemTime() - fired), 50'000'000) << "the system time at expiry";

    // A fired notification timer: cancelling reports it signalled and leaves it so.
    EXPECT_EQ(CallExport(ctx, kNtCancelTimer, 12, Read(block + 4), block + 32), 0u);
    EXPECT_EQ(Read(block + 32) & 0xFF, 1u);
    EXPECT_EQ(kernel::LookupHandle(Read(block + 4))->signal_state, 1);
    EXPECT_EQ(CallExport(ctx, kNtCancelTimer, 12, 0xBAD0, 0), 0xC0000008u);
  });
}

TEST(TimerExports, InterruptsAreAnsweredWithoutASource) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t irql = GuestBlock(16);
    EXPECT_EQ(CallExport(ctx, kHalGetInterruptVector, 12, 3, irql), 51u);
    EXPECT_EQ(kernel::GuestBase[irql], 3);
    EXPECT_EQ(CallExport(ctx, kKeInitializeInterrupt, 32, 1, 2, 3, 4, 5, 6, 7), 0u);
    EXPECT_EQ(CallExport(ctx, kKeConnectInterrupt, 8, irql), 1u);
    EXPECT_EQ(CallExport(ctx, kKeDisconnectInterrupt, 8, irql), 1u);
    // The routine runs at once on the caller's context; only its low byte comes back.
    EXPECT_EQ(CallExport(ctx, kKeSynchronizeExecution, 16, irql, Guest().return_argument, 0x1234), 0x34u);
  });
}

}  // namespace
