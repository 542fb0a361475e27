// Timers and DPCs: arming, re-arming, cancelling, periods, the "dpc" thread's
// order and the Inserted flag, timer APCs, and the interrupt exports; a
// timer's DPC before its waiters, and KDPCs the game frees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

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
  kKeWaitForSingleObject = 159,
  kNtAllocateVirtualMemory = 184,
  kNtCancelTimer = 185,
  kNtCreateEvent = 189,
  kNtCreateTimer = 194,
  kNtFreeVirtualMemory = 199,
  kNtSetTimerEx = 229,
};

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

    ASSERT_TRUE(WaitForWord(record, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Read(record), 2u) << "the refused insert did not queue it twice, and the removed DPC did not run";
    const uint32_t expected[][3] = {{dpcs[0], 10, 11}, {dpcs[1], 20, 21}};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(Read(record + 4 + 12 * i + 4 * j), expected[i][j]) << i << "," << j;
    EXPECT_EQ(kernel::GuestBase[dpcs[0] + 2], 0) << "Inserted is cleared before the routine runs";
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[0], 0, 0), 1u) << "and a new insert is accepted";
    ASSERT_TRUE(WaitForWord(record, 3));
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

// --- KDPCs the game frees -------------------------------------------------
// A timer's DPC runs before the wait on the timer ends, and a DPC taken out
// of the queue never runs, so in both cases the game may free the block at
// once. A fault here ends the whole program: these run in a shard of their
// own.

// The KDPC sits after the KTIMER in the block the game frees.
constexpr uint32_t kDpcInBlock = 0x40;
constexpr uint32_t kSystemArgument1 = 20;

// A page of its own through the game's allocation export, and its release:
// the page is gone afterwards, so a late touch by the host faults.
struct Pages {
  uint32_t cells = GuestBlock(16);  // base and size words for the exports

  uint32_t Allocate(X86Context& ctx) {
    Write(cells, 0);
    Write(cells + 4, 0x1000);
    EXPECT_EQ(CallExport(ctx, kNtAllocateVirtualMemory, 24, cells, 0, cells + 4, 0x3000, 4), 0u);
    return Read(cells);
  }
  void Free(X86Context& ctx, uint32_t page) {
    Write(cells, page);
    Write(cells + 4, 0);
    EXPECT_EQ(CallExport(ctx, kNtFreeVirtualMemory, 16, cells, cells + 4, 0x8000), 0u);
  }
};

// A DPC queued behind the others, and the wait until it ran: every DPC
// queued before it is done with by then.
void DrainDpcs(X86Context& ctx) {
  const uint32_t marker = GuestBlock(32), record = GuestBlock(64);
  CallExport(ctx, kKeInitializeDpc, 16, marker, Guest().record_dpc, record);
  ASSERT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, marker, 0, 0), 1u);
  ASSERT_TRUE(WaitForWord(record, 1));
}

TEST(FreedDpcs, ATimersDpcRunsBeforeItsWaitEndsSoTheBlockMayGoAtOnce) {
  OnKernelThread([](X86Context& ctx) {
    Pages pages;
    const uint32_t record = GuestBlock(4096), timeout = GuestBlock(8);
    Write64(timeout, Milliseconds(10000));
    struct Case {
      const char* name;
      bool ex;        // KeSetTimerEx (period 0) rather than KeSetTimer
      uint32_t type;  // 0 notification, 1 synchronization
      int64_t due;
    };
    const Case cases[] = {
        {"KeSetTimer, notification timer, due in 1 ms", false, 0, Milliseconds(1)},
        {"KeSetTimerEx, synchronization timer, due in 1 ms", true, 1, Milliseconds(1)},
        {"KeSetTimer, synchronization timer, already due", false, 1, 0},
        {"KeSetTimerEx, notification timer, already due", true, 0, 0},
    };
    constexpr uint32_t kTrials = 50;  // of each case: 200 in all
    uint32_t runs = 0, early = 0;
    for (const Case& c : cases) {
      for (uint32_t trial = 0; trial < kTrials; ++trial) {
        const uint32_t block = pages.Allocate(ctx);
        ASSERT_NE(block, 0u);
        const uint32_t timer = block, dpc = block + kDpcInBlock;
        const uint32_t low = uint32_t(c.due), high = uint32_t(uint64_t(c.due) >> 32);
        CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
        CallExport(ctx, kKeInitializeTimerEx, 12, timer, c.type);
        if (c.ex)
          CallExport(ctx, kKeSetTimerEx, 24, timer, low, high, 0, dpc);
        else
          CallExport(ctx, kKeSetTimer, 20, timer, low, high, dpc);
        ASSERT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, timer, 0, 0, 0, timeout), 0u) << c.name;
        ++runs;
        if (Read(record) < runs) {
          if (early++ == 0) ADD_FAILURE() << c.name << ", trial " << trial << ": the wait ended before the DPC ran";
        }
        pages.Free(ctx, block);
      }
    }
    DrainDpcs(ctx);
    EXPECT_EQ(early, 0u) << "waits that ended before their timer's DPC ran, of " << runs;
    EXPECT_EQ(Read(record), runs) << "each DPC ran once";
  });
}

TEST(FreedDpcs, ADpcTakenOutNeverRunsSoItsBlockMayGoAtOnce) {
  OnKernelThread([](X86Context& ctx) {
    Pages pages;
    // Held: the "dpc" thread waits inside a first DPC, so the removal finds
    // the DPC still queued.
    {
      const uint32_t gate = GuestBlock(16), blocker = GuestBlock(32), record = GuestBlock(64);
      CallExport(ctx, kKeInitializeEvent, 16, gate, 0, 0);
      CallExport(ctx, kKeInitializeDpc, 16, blocker, Guest().wait_dpc, gate);
      ASSERT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, blocker, 0, 0), 1u);
      const uint32_t dpc = pages.Allocate(ctx);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
      EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpc, 1, 2), 1u);
      EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, dpc), 1u);
      pages.Free(ctx, dpc);
      CallExport(ctx, kKeSetEvent, 16, gate, 0, 0);
      DrainDpcs(ctx);
      EXPECT_EQ(Read(record), 0u) << "the DPC taken out ran";
    }
    // Racing the "dpc" thread: an answer of 1 means it never runs; after an
    // answer of 0 it runs (or ran), and the block goes once it has.
    const uint32_t record = GuestBlock(4096);
    std::vector<uint32_t> expected;  // the trials whose DPC runs
    uint32_t removed = 0;
    for (uint32_t trial = 0; trial < 200; ++trial) {
      const uint32_t dpc = pages.Allocate(ctx);
      ASSERT_NE(dpc, 0u);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
      ASSERT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpc, trial, 0), 1u);
      if (CallExport(ctx, kKeRemoveQueueDpc, 8, dpc) == 1) {
        ++removed;
      } else {
        expected.push_back(trial);
        ASSERT_TRUE(WaitForWord(record, uint32_t(expected.size())));
      }
      pages.Free(ctx, dpc);
    }
    DrainDpcs(ctx);
    ASSERT_EQ(Read(record), expected.size()) << removed << " of 200 taken out";
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Read(record + 8 + 12 * uint32_t(i)), expected[i]);
  });
}

// The timer's waiters go on only once its DPC has returned. When the timer
// is armed again meanwhile, the expiry still releases the threads that wait
// for it then, and otherwise leaves it clear for the new arming.
TEST(TimerDpcs, WaitersGoOnOnlyOnceTheDpcReturned) {
  for (const bool waiter : {true, false}) {
    SCOPED_TRACE(waiter ? "a thread waits" : "no thread waits");
    OnKernelThread([waiter](X86Context& ctx) {
      const uint32_t gate = GuestBlock(16), dpc = GuestBlock(32), timer = GuestBlock(64), timeout = GuestBlock(8);
      Write64(timeout, Milliseconds(10000));
      CallExport(ctx, kKeInitializeEvent, 16, gate, 0, 0);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().wait_dpc, gate);
      CallExport(ctx, kKeInitializeTimerEx, 12, timer, 1);

      std::atomic<bool> waited{false};
      std::atomic<uint32_t> status{0xFFFFFFFF};
      kernel::ThreadRef thread;
      if (waiter) {
        thread = kernel::StartHostThread("waiter", [&](X86Context& own) {
          status = CallExport(own, kKeWaitForSingleObject, 24, timer, 0, 0, 0, timeout);
          waited = true;
        });
        ASSERT_TRUE(thread);
        // Blocked in its wait before the timer is armed.
        const kernel::ObjectRef object = kernel::BindDispatcherObject(timer);
        for (bool blocked = false; !blocked; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
          std::lock_guard<kernel::HostMutex> lock(kernel::DispatcherLock());
          blocked = !object->waiters.empty();
        }
      }
      const int64_t due = Milliseconds(1);
      CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), dpc);
      // The expiry has queued the DPC once its system arguments are written.
      // (No early return from here on: the gate must open, the waiter end.)
      EXPECT_TRUE(WaitForWord(dpc + kSystemArgument1, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(waited.load()) << "the wait ended while the DPC still ran";
      EXPECT_EQ(Read(timer + 4), 0u) << "signalled while the DPC still ran";

      const int64_t later = Milliseconds(60000);
      EXPECT_EQ(CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(later), uint32_t(uint64_t(later) >> 32), 0), 0u)
          << "a one-shot timer is no longer armed once it expired";
      CallExport(ctx, kKeSetEvent, 16, gate, 0, 0);
      // The timer thread is done with the expiry once a later one has come.
      const uint32_t next = GuestBlock(64);
      CallExport(ctx, kKeInitializeTimerEx, 12, next, 0);
      CallExport(ctx, kKeSetTimer, 20, next, 0, 0, 0);
      EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, next, 0, 0, 0, timeout), 0u);
      // Longer than the waiter's own time-out: it has ended before its
      // atomics go.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (waiter && !waited.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (waiter) {
        EXPECT_EQ(status.load(), 0u) << "the waiter went on";
      }
      EXPECT_EQ(Read(timer + 4), 0u) << "the new arming stays clear";
      EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 1u) << "and armed";
    });
  }
}

}  // namespace
