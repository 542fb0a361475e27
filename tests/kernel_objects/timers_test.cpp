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
#include "tests/kernel_objects/timer_support.h"
#include "tests/support/guest_setup.h"

namespace {

using namespace test;
using kernel::ObjectRef;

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
    Raised raised(ctx);

    const uint32_t record = GuestBlock(4096);
    uint32_t dpcs[3];
    for (uint32_t& dpc : dpcs) {
      dpc = GuestBlock(32);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
    }
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[0], 10, 11), 1u);
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[0], 12, 13), 0u) << "already inserted";
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[1], 20, 21), 1u);
    // A KDPC made anew while queued is the same KDPC: still queued, once.
    CallExport(ctx, kKeInitializeDpc, 16, dpcs[1], Guest().record_dpc, record);
    EXPECT_EQ(kernel::GuestBase[dpcs[1] + 2], 1) << "Inserted of the KDPC made anew";
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[1], 22, 23), 0u) << "made anew, still inserted";
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpcs[2], 30, 31), 1u);
    EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, dpcs[2]), 1u);
    EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, dpcs[2]), 0u);
    raised.Lower();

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

// A KDPC in a page of its own, queued while the thread is raised, taken out
// again or not, and its page freed: the runs of its routine once the thread
// has lowered its level.
uint32_t RunsOfAQueuedKdpcWhosePageWent(X86Context& ctx, bool taken_out) {
  Pages pages;
  const uint32_t dpc = pages.Allocate(ctx), record = GuestBlock(64);
  CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
  Raised raised(ctx);
  EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpc, 1, 2), 1u);
  if (taken_out) {
    EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, dpc), 1u);
  }
  pages.Free(ctx, dpc);
  raised.Lower();
  DrainDpcs(ctx);
  return Read(record);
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
    // Held: the "dpc" thread waits inside a first DPC, so the removal finds
    // the DPC still queued.
    EXPECT_EQ(RunsOfAQueuedKdpcWhosePageWent(ctx, true), 0u) << "the DPC taken out ran";
    Pages pages;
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

// A DPC that holds its run, at the dispatch level, until Open (two seconds
// at most): the game's routine at work.
struct GatedDpc {
  uint32_t dpc = GuestBlock(32), record = GuestBlock(od::kRecordSize);

  explicit GatedDpc(X86Context& ctx) {
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().object_dpc, record);
    Write(record + od::kDpc, dpc);
    Write(record + od::kGoAfter, 1);
  }
  bool Entered() const { return WaitForWord(record + od::kEntered, 1, 20000); }
  void Open() const { Write(record + od::kGoBefore, 1); }
};

// The timer's waiters go on only once its DPC has returned, and a thread
// that arms the timer again meanwhile comes after that: the expiry still
// releases the threads that waited for it, and the new arming leaves the
// timer clear.
TEST(TimerDpcs, WaitersGoOnOnlyOnceTheDpcReturned) {
  for (const bool waiter : {true, false}) {
    SCOPED_TRACE(waiter ? "a thread waits" : "no thread waits");
    OnKernelThread([waiter](X86Context& ctx) {
      const GatedDpc gated(ctx);
      const uint32_t timer = GuestBlock(64), timeout = GuestBlock(8);
      Write64(timeout, Milliseconds(10000));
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
      CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), gated.dpc);
      // (No early return from here on: the gate must open, the waiter end.)
      EXPECT_TRUE(gated.Entered()) << "the timer's DPC never ran";
      // Other threads see the signal only once the DPC has returned (the
      // waiter's wait, satisfied at the expiry, took it).
      EXPECT_EQ(Read(timer + 4), 0u) << "the header while the DPC runs";

      // A thread's arming meanwhile comes once the DPC has returned.
      const int64_t later = Milliseconds(60000);
      std::atomic<bool> set{false};
      std::atomic<uint32_t> answer{0xFF};
      const kernel::ThreadRef setter = kernel::StartHostThread("setter", [&](X86Context& own) {
        answer = CallExport(own, kKeSetTimer, 20, timer, uint32_t(later), uint32_t(uint64_t(later) >> 32), 0);
        set = true;
      });
      EXPECT_TRUE(setter);
      // The waiter, woken by the expiry, and the setter wait for the DPC.
      EXPECT_TRUE(InLine(waiter ? 2 : 1));
      EXPECT_FALSE(waited.load()) << "the wait ended while the DPC still ran";
      EXPECT_FALSE(set.load()) << "KeSetTimer returned while the DPC ran";
      gated.Open();
      // Longer than the waiter's own time-out: both have ended before their
      // atomics go.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (((waiter && !waited.load()) || (setter && !set.load())) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (waiter) {
        EXPECT_EQ(status.load(), 0u) << "the waiter went on";
      }
      EXPECT_EQ(answer.load(), 0u) << "a one-shot timer is no longer armed once it expired";
      EXPECT_EQ(Read(timer + 4), 0u) << "the new arming clears the signal";
      EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 1u) << "and armed";
    });
  }
}

// --- An expiry in the console's order -----------------------------------
// The expiry signals the timer and satisfies the waits on it, runs the DPC,
// then lets those waits go on; nothing of it touches the timer's or the
// DPC's block after the routine returned, and none of it runs once
// KeCancelTimer has returned.

// The record of the KoTimerDpc routine (tests/game/kernel_objects.cpp).
enum : uint32_t {
  kDpcTimer = 0,
  kDpcDue = 4,
  kDpcRuns = 12,
  kDpcMode = 16,
  kDpcPeeksSignalled = 20,
  kDpcAnswer = 24,
  kDpcZeroTimeout = 28,
  kDpcWork = 32,  // microseconds of work before the mode's action
};
enum : uint32_t { kArmAgain = 0, kCancel = 1, kNeither = 2 };

uint32_t TimerDpcRecord(uint32_t timer, int64_t due, uint32_t mode) {
  const uint32_t record = GuestBlock(64);
  Write(record + kDpcTimer, timer);
  Write64(record + kDpcDue, due);
  Write(record + kDpcMode, mode);
  return record;
}

// A thread loops on its wait for a 20 ms notification timer that the DPC
// arms again each time: the expiry releases the wait, the DPC's KeSetTimer
// clears the timer, and the next wait blocks until the next expiry. Each
// ended wait is one expiry's. The DPC, for its part, finds its timer
// signalled while it runs.
TEST(TimerDpcs, ATimerItsDpcArmsAgainPacesItsWaiter) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 0), dpc = GuestBlock(32), timeout = GuestBlock(8);
    Write64(timeout, Milliseconds(10000));
    const int64_t due = Milliseconds(20);
    const uint32_t record = TimerDpcRecord(timer, due, kArmAgain);
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().timer_dpc, record);
    ASSERT_EQ(CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), dpc), 0u);
    constexpr uint32_t kExpiries = 20;
    uint32_t waits = 0;
    while (Read(record + kDpcRuns) < kExpiries) {
      ASSERT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, timer, 0, 0, 0, timeout), 0u) << "wait " << waits;
      ++waits;
    }
    const uint32_t runs = Read(record + kDpcRuns);
    EXPECT_LE(waits, runs) << "ended waits, against expiries";
    Write(record + kDpcMode, kNeither);
    CallExport(ctx, kKeCancelTimer, 8, timer);
    const uint32_t last = Read(record + kDpcRuns);
    EXPECT_EQ(Read(record + kDpcPeeksSignalled), last) << "zero time-out waits in the DPC that answered 0";
    EXPECT_EQ(Read(record + kDpcAnswer), 0u) << "the expired one-shot timer was no longer armed";
    FlushTimers(ctx);
    DrainDpcs(ctx);
    EXPECT_EQ(Read(record + kDpcRuns), last) << "a DPC ran after KeCancelTimer returned";
  });
}

// The test thread is raised while its timer comes due, so that the "dpc"
// thread waits to expire it: KeCancelTimer on another thread, in line
// behind it, returns only once the expiry's DPC has run, and none runs
// after.
TEST(TimerDpcs, KeCancelTimerReturnsOnceTheExpirysDpcHasRun) {
  for (const int32_t period : {0, 1}) {
    SCOPED_TRACE(period ? "periodic" : "one-shot");
    OnKernelThread([period](X86Context& ctx) {
      const uint32_t timer = NewTimer(ctx, 0), dpc = GuestBlock(32), counter = GuestBlock(16);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().count_dpc, counter);
      Raised raised(ctx);
      const int64_t due = Milliseconds(1);
      CallExport(ctx, kKeSetTimerEx, 24, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), period, dpc);
      // (No early return from here on: the thread must lower, the canceller end.)
      EXPECT_TRUE(InLine(1)) << "the \"dpc\" thread never came for the expiry";
      std::atomic<bool> returned{false};
      std::atomic<uint32_t> answer{0xFF}, runs_then{0xFF};
      const kernel::ThreadRef canceller = kernel::StartHostThread("canceller", [&](X86Context& own) {
        answer = CallExport(own, kKeCancelTimer, 8, timer);
        runs_then = Read(counter);
        returned = true;
      });
      EXPECT_TRUE(canceller);
      EXPECT_TRUE(InLine(2)) << "KeCancelTimer never waited";
      EXPECT_FALSE(returned.load()) << "KeCancelTimer returned while the thread was raised";
      raised.Lower();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (canceller && !returned.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(returned.load());
      // (A busy machine may start the canceller late: then more periods ran.)
      EXPECT_GE(runs_then.load(), 1u) << "runs of the DPC when KeCancelTimer returned";
      EXPECT_EQ(answer.load(), period ? 1u : 0u) << "a periodic timer stays armed through its expiry";
      FlushTimers(ctx);
      DrainDpcs(ctx);
      EXPECT_EQ(Read(counter), runs_then.load()) << "runs after KeCancelTimer returned";
    });
  }
}

// A one-shot timer whose DPC arms it again, as a game's ticking object
// does, and a thread that tears that object down: KeCancelTimer comes
// between two expiries, as on the console, and returns within the one
// expiry it met, however soon the DPC's arming is due. It answers 1 (the
// DPC had armed the timer), and no DPC runs once it has returned.
TEST(TimerDpcs, KeCancelTimerBesideADpcThatArmsItsTimerAgain) {
  struct Case {
    const char* name;
    int64_t due;    // of the DPC's arming, an NT time-out
    uint32_t work;  // microseconds the routine works before it arms
  };
  const Case cases[] = {
      {"armed again for 1 ms", Milliseconds(1), 0},
      {"armed again for 100 us", -1'000, 0},
      {"armed again for 100 ns", -1, 0},
      {"armed again for 1 ms after 20 ms of work", Milliseconds(1), 20'000},
  };
  constexpr uint32_t kTrials = 20;  // of each case
  constexpr auto kBound = std::chrono::seconds(2);
  for (const Case& c : cases) {
    for (uint32_t trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(testing::Message() << c.name << ", trial " << trial);
      OnKernelThread([&c, kBound](X86Context& ctx) {
        const uint32_t timer = NewTimer(ctx, 0), dpc = GuestBlock(32);
        const uint32_t record = TimerDpcRecord(timer, c.due, kArmAgain);
        Write(record + kDpcWork, c.work);
        CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().timer_dpc, record);
        CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(c.due), uint32_t(uint64_t(c.due) >> 32), dpc);
        ASSERT_TRUE(WaitForWord(record + kDpcRuns, 2)) << "the DPC armed its timer again";
        std::atomic<bool> returned{false};
        std::atomic<uint32_t> answer{0xFF}, runs_then{0};
        const auto start = std::chrono::steady_clock::now();
        const kernel::ThreadRef canceller = kernel::StartHostThread("canceller", [&](X86Context& own) {
          answer = CallExport(own, kKeCancelTimer, 8, timer);
          runs_then = Read(record + kDpcRuns);
          returned = true;
        });
        ASSERT_TRUE(canceller);
        // (No early return from here on: the canceller must end.)
        while (!returned.load() && std::chrono::steady_clock::now() - start < kBound)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool in_time = returned.load();
        const uint32_t runs_at_bound = Read(record + kDpcRuns);
        // A cancel still waiting returns once the chain of armings ends.
        Write(record + kDpcMode, kNeither);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!returned.load() && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(returned.load()) << "KeCancelTimer never returned";
        EXPECT_TRUE(in_time) << "KeCancelTimer had not returned after 2 s; the DPC had run " << runs_at_bound
                             << " times by then";
        EXPECT_EQ(answer.load(), 1u) << "the DPC had armed the timer again";
        FlushTimers(ctx);
        DrainDpcs(ctx);
        EXPECT_EQ(Read(record + kDpcRuns), runs_then.load()) << "runs after KeCancelTimer returned";
      });
    }
  }
}

// A timer that expires back to back (a periodic 1 ms timer whose DPC works
// 3 ms; a DPC that works 5 ms and arms its timer again in the past) and a
// thread that cancels it: the cancel waits for the expiry it met alone, as
// the timer thread lets it in before the next one starts, however busy the
// machine is.
TEST(TimerDpcs, ACancelBesideBackToBackExpiriesWaitsForOne) {
  struct Case {
    const char* name;
    int32_t period;
    uint32_t mode;
    uint32_t work;  // microseconds
  };
  const Case cases[] = {
      {"periodic, 1 ms, 3 ms of work", 1, kNeither, 3000},
      {"armed again in the past, 5 ms of work", 0, kArmAgain, 5000},
  };
  constexpr uint32_t kTrials = 20;  // of each case
  for (const Case& c : cases) {
    for (uint32_t trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(testing::Message() << c.name << ", trial " << trial);
      OnKernelThread([&c](X86Context& ctx) {
        const uint32_t timer = NewTimer(ctx, 0), dpc = GuestBlock(32);
        const uint32_t record = TimerDpcRecord(timer, 0, c.mode);
        Write(record + kDpcWork, c.work);
        CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().timer_dpc, record);
        const int64_t due = Milliseconds(1);
        CallExport(ctx, kKeSetTimerEx, 24, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), c.period, dpc);
        EXPECT_TRUE(WaitForWord(record + kDpcRuns, 2)) << "the timer expired twice";
        const uint32_t before = Read(record + kDpcRuns);
        EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 1u);
        const uint32_t after = Read(record + kDpcRuns);
        // The run going on at the call, or the next if it had just ended.
        EXPECT_LE(after, before + 1) << "expiries that started while KeCancelTimer waited";
        Write(record + kDpcMode, kNeither);
        FlushTimers(ctx);
        DrainDpcs(ctx);
        EXPECT_EQ(Read(record + kDpcRuns), after) << "runs after KeCancelTimer returned";
      });
    }
  }
}

// A thread that polls the timer (a zero time-out) while the expiry's DPC
// runs is answered only once the DPC has returned, and then finds it
// signalled: on the console it could not run before that. The time-out,
// passed at once, does not decide it.
TEST(TimerDpcs, APollWhileTheDpcRunsFindsTheTimerSignalledOnceItReturned) {
  OnKernelThread([](X86Context& ctx) {
    const GatedDpc gated(ctx);
    const uint32_t timer = NewTimer(ctx, 0), zero = GuestBlock(8);
    CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, gated.dpc);
    // (No early return from here on: the gate must open, the poller end.)
    EXPECT_TRUE(gated.Entered()) << "the timer's DPC never ran";
    std::atomic<bool> polled{false};
    std::atomic<uint32_t> status{0xFFFFFFFF};
    const kernel::ThreadRef poller = kernel::StartHostThread("poller", [&](X86Context& own) {
      status = CallExport(own, kKeWaitForSingleObject, 24, timer, 0, 0, 0, zero);
      polled = true;
    });
    EXPECT_TRUE(poller);
    EXPECT_TRUE(InLine(1)) << "the poll never waited for the DPC";
    EXPECT_FALSE(polled.load()) << "the poll was answered while the DPC ran";
    gated.Open();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (poller && !polled.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(polled.load());
    EXPECT_EQ(status.load(), 0u) << "the poll's answer";
  });
}

// KeSetTimer and KeCancelTimer inside the timer's own DPC do not wait for
// the expiry they run in. A periodic timer stays armed while its DPC runs,
// and cancelled there it fires no more.
TEST(TimerDpcs, ItsDpcCancelsAPeriodicTimer) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 1), dpc = GuestBlock(32);
    const uint32_t record = TimerDpcRecord(timer, 0, kCancel);
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().timer_dpc, record);
    const int64_t due = Milliseconds(5);
    ASSERT_EQ(CallExport(ctx, kKeSetTimerEx, 24, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), 5, dpc), 0u);
    ASSERT_TRUE(WaitForWord(record + kDpcRuns, 1));
    // The routine counts its run before it cancels: its cancel is over only
    // once the routine has returned.
    DrainDpcs(ctx);
    EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 0u) << "the DPC's cancel left nothing armed";
    EXPECT_EQ(Read(record + kDpcAnswer), 1u) << "armed while its DPC ran";
    EXPECT_EQ(Read(record + kDpcRuns), 1u);
  });
}

// A DPC queued ahead of a timer's expiry cancels that timer: the expiry's
// DPC, queued behind it, never runs.
TEST(TimerDpcs, ADpcCancelsATimerWhoseDpcIsQueuedBehindIt) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t canceller = GuestBlock(32), timer = NewTimer(ctx, 0), dpc = GuestBlock(32);
    const uint32_t record = GuestBlock(64), cancel_record = TimerDpcRecord(timer, 0, kCancel);
    CallExport(ctx, kKeInitializeDpc, 16, canceller, Guest().timer_dpc, cancel_record);
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
    // Both come in the pass after the thread lowers: the expiry queues the
    // timer's DPC behind the canceller.
    Raised raised(ctx);
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, canceller, 0, 0), 1u);
    CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, dpc);
    raised.Lower();
    ASSERT_TRUE(WaitForWord(cancel_record + kDpcRuns, 1));
    FlushTimers(ctx);
    DrainDpcs(ctx);
    EXPECT_EQ(Read(record), 0u) << "the cancelled timer's DPC ran";
    EXPECT_EQ(kernel::GuestBase[dpc + 2], 0) << "Inserted";
  });
}

// The expiry queues the timer's DPC as KeInsertQueueDpc does: a KDPC the
// game queued already stays queued once and runs with the game's
// arguments; one it took out again is queued by the expiry with the
// timer's. It runs once either way, and the waiters go on.
TEST(TimerDpcs, AKdpcItsTimerQueuedIsQueuedOnce) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "taken out" : "left queued");
    OnKernelThread([remove](X86Context& ctx) {
      const uint32_t timer = NewTimer(ctx, 1), dpc = GuestBlock(32), record = GuestBlock(64), timeout = GuestBlock(8);
      Write64(timeout, Milliseconds(10000));
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().record_dpc, record);
      Raised raised(ctx);
      EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpc, 7, 8), 1u);
      CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, dpc);
      EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpc, 9, 10), 0u) << "queued already";
      if (remove) {
        EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, dpc), 1u);
      }
      raised.Lower();
      EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, timer, 0, 0, 0, timeout), 0u);
      DrainDpcs(ctx);
      ASSERT_EQ(Read(record), 1u) << "runs of the DPC";
      if (remove) {
        EXPECT_NE(Read(record + 8), 7u) << "with its timer's arguments";
        EXPECT_EQ(Read(record + 8), Read(dpc + kSystemArgument1));
      } else {
        EXPECT_EQ(Read(record + 8), 7u) << "with the game's arguments";
        EXPECT_EQ(Read(record + 12), 8u);
      }
    });
  }
}

// A KTIMER is its address: made anew where an armed one is, it is the
// same timer, disarmed and cleared. Its old arming never fires, and
// nothing of it is armed for a cancel.
TEST(TimerDpcs, AKtimerMadeAnewWhileArmedIsTheSameTimerDisarmed) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 0), timeout = GuestBlock(8);
    Write64(timeout, Milliseconds(10000));
    const ObjectRef old = kernel::BindDispatcherObject(timer);
    const int64_t due = Milliseconds(20);
    CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), 0);
    CallExport(ctx, kKeInitializeTimerEx, 12, timer, 0);
    EXPECT_EQ(kernel::BindDispatcherObject(timer), old) << "the address names the same timer";
    // A timer due after the old arming: by its expiry, the old one's came.
    const uint32_t later = NewTimer(ctx, 0);
    const int64_t after = Milliseconds(40);
    CallExport(ctx, kKeSetTimer, 20, later, uint32_t(after), uint32_t(uint64_t(after) >> 32), 0);
    ASSERT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, later, 0, 0, 0, timeout), 0u);
    EXPECT_EQ(Read(timer + 4), 0u) << "the old arming fired";
    Write64(timeout, 0);
    EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, timer, 0, 0, 0, timeout), 0x102u);
    EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 0u) << "armed after it was made anew";
  });
}

// A one-shot timer whose DPC frees the pool block of its KTIMER and KDPC
// and allocates at once: the memory it gets back (often the same) holds a
// new KTIMER, and the expiry writes nothing into it once the routine
// returned.
TEST(FreedDpcs, ADpcFreesTheBlockOfItsTimer) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t record = GuestBlock(64), timeout = GuestBlock(8);
    Write64(timeout, 0);
    constexpr uint32_t kTrials = 20, kSize = 0x80;
    uint32_t reused = 0, written = 0;
    for (uint32_t trial = 0; trial < kTrials; ++trial) {
      const uint32_t block = CallExport(ctx, kExAllocatePoolWithTag, 12, kSize, 0x74736554);
      ASSERT_NE(block, 0u);
      const uint32_t timer = block, dpc = block + kDpcInBlock;
      Write(record, block);
      Write(record + 4, kSize);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().free_block_dpc, record);
      CallExport(ctx, kKeInitializeTimerEx, 12, timer, trial % 2);
      const int64_t due = trial % 4 < 2 ? 0 : Milliseconds(1);
      CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), dpc);
      ASSERT_TRUE(WaitForWord(record + 12, trial + 1));
      FlushTimers(ctx);
      const uint32_t again = Read(record + 8);
      ASSERT_NE(again, 0u);
      if (again == block) {
        ++reused;
        // Signalled, the new KTIMER would also satisfy a wait at once.
        if (Read(again + 4) != 0 || CallExport(ctx, kKeWaitForSingleObject, 24, again, 0, 0, 0, timeout) != 0x102)
          ++written;
      }
      CallExport(ctx, kExFreePool, 8, again);
    }
    ASSERT_GT(reused, 0u) << "the allocator never gave the freed block back";
    EXPECT_EQ(written, 0u) << "new KTIMERs found signalled, of " << reused << " made in the freed block";
  });
}

// The game polls the header of a timer in a block that also holds its KDPC
// and the routine's data, and frees the block once it reads the timer
// signalled; the next owner of the memory fills it. By then the DPC has
// run, and nothing of the expiry touches the block again. The routine
// works 2 ms, so that the polls meet it running. A DPC that ran late would
// find its KDPC overwritten: run in a child of its own.
TEST(FreedDpcs, DISABLED_ABlockFreedOnceItsTimerReadsSignalled) {
  OnKernelThread([](X86Context& ctx) {
    constexpr uint32_t kTrials = 10, kSize = 0x100, kData = 0x60, kFill = 0xA5A5A5A5, kWork = 2000;
    std::vector<uint32_t> reused;
    uint32_t early = 0;
    for (uint32_t trial = 0; trial < kTrials; ++trial) {
      const uint32_t block = CallExport(ctx, kExAllocatePoolWithTag, 12, kSize, 0x74736554);
      ASSERT_NE(block, 0u);
      const uint32_t timer = block, dpc = block + kDpcInBlock, record = block + kData;
      Write(record + od::kTimer, timer);
      Write(record + od::kDpc, dpc);
      Write(record + od::kAction, od::kActNothing);
      Write(record + od::kWorkBefore, kWork);
      Write(record + od::kGoBefore, 1);
      Write(record + od::kGoAfter, 1);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().object_dpc, record);
      CallExport(ctx, kKeInitializeTimerEx, 12, timer, trial % 2);
      const int64_t due = trial % 4 < 2 ? 0 : Milliseconds(1);
      CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), dpc);
      ASSERT_TRUE(WaitForWord(timer + 4, 1)) << "the header never read signalled, trial " << trial;
      early += Read(record + od::kReturned) != 1;
      CallExport(ctx, kExFreePool, 8, block);
      const uint32_t again = CallExport(ctx, kExAllocatePoolWithTag, 12, kSize, 0x74736554);
      ASSERT_NE(again, 0u);
      for (uint32_t offset = 0; offset < kSize; offset += 4) Write(again + offset, kFill);
      reused.push_back(again);
    }
    FlushTimers(ctx);
    DrainDpcs(ctx);
    uint32_t written = 0;
    for (const uint32_t block : reused) {
      for (uint32_t offset = 0; offset < kSize; offset += 4) written += Read(block + offset) != kFill;
      CallExport(ctx, kExFreePool, 8, block);
    }
    EXPECT_EQ(early, 0u) << "trials whose header read signalled before the routine had returned, of " << kTrials;
    EXPECT_EQ(written, 0u) << "words of the next owners' blocks written after the free";
  });
}

TEST(FreedDpcs, ABlockFreedOnceItsTimerReadsSignalled) {
  RunInChild("FreedDpcs.DISABLED_ABlockFreedOnceItsTimerReadsSignalled");
}

// A periodic 1 ms timer with a DPC in a page of its own, cancelled soon
// after it is armed (at once, or just after a run of its DPC: the expiry
// that ran it may still be on), and the page freed: no DPC of it starts once
// KeCancelTimer has returned, and the free leaves the host nothing to touch.
// Run in a child of its own.
TEST(FreedDpcs, DISABLED_CancelledPeriodicTimersWhosePageGoes) {
  OnKernelThread([](X86Context& ctx) {
    Pages pages;
    constexpr uint32_t kTrials = 400;
    const uint32_t counters = GuestBlock(4 * kTrials);
    std::vector<uint32_t> at_cancel(kTrials);
    for (uint32_t trial = 0; trial < kTrials; ++trial) {
      const uint32_t page = pages.Allocate(ctx);
      ASSERT_NE(page, 0u);
      const uint32_t timer = page, dpc = page + kDpcInBlock, counter = counters + 4 * trial;
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().count_dpc, counter);
      CallExport(ctx, kKeInitializeTimerEx, 12, timer, trial % 2);
      const int64_t due = Milliseconds(1);
      ASSERT_EQ(CallExport(ctx, kKeSetTimerEx, 24, timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), 1, dpc), 0u);
      const uint32_t runs = trial % 3;  // of the DPC before the cancel
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (Read(counter) < runs && std::chrono::steady_clock::now() < end) {
      }
      EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, timer), 1u) << "trial " << trial;
      at_cancel[trial] = Read(counter);
      pages.Free(ctx, page);
    }
    FlushTimers(ctx);
    DrainDpcs(ctx);
    uint32_t late = 0;
    for (uint32_t trial = 0; trial < kTrials; ++trial) late += Read(counters + 4 * trial) != at_cancel[trial];
    EXPECT_EQ(late, 0u) << "trials whose timer's DPC ran after KeCancelTimer returned, of " << kTrials;
  });
}

TEST(FreedDpcs, CancelledPeriodicTimersWhosePageGoes) {
  RunInChild("FreedDpcs.DISABLED_CancelledPeriodicTimersWhosePageGoes");
}

// The game frees the page of a KDPC still queued (without taking it out):
// the "dpc" thread finds it gone and skips it, and runs the next. Run in a
// child of its own.
TEST(FreedDpcs, DISABLED_AQueuedKdpcWhosePageWentIsSkipped) {
  OnKernelThread([](X86Context& ctx) {
    EXPECT_EQ(RunsOfAQueuedKdpcWhosePageWent(ctx, false), 0u) << "the routine of the KDPC that went ran";
  });
}

TEST(FreedDpcs, AQueuedKdpcWhosePageWentIsSkipped) {
  RunInChild("FreedDpcs.DISABLED_AQueuedKdpcWhosePageWentIsSkipped");
}

// A thread makes a KTIMER anew while its expiry's DPC runs, and that DPC
// gives back the page holding the KTIMER and its KDPC: the call comes once
// the DPC has returned, when the memory is gone, and writes nothing there
// (the game's own fault, which must not end the host). Run in a child of
// its own.
TEST(FreedDpcs, DISABLED_AKtimerMadeAnewWhileItsDpcGivesBackItsPage) {
  OnKernelThread([](X86Context& ctx) {
    Pages pages;
    for (uint32_t trial = 0; trial < 5; ++trial) {
      const uint32_t page = pages.Allocate(ctx), record = GuestBlock(od::kRecordSize);
      ASSERT_NE(page, 0u);
      const uint32_t timer = page, dpc = page + kDpcInBlock;
      Write(record + od::kTimer, timer);
      Write(record + od::kDpc, dpc);
      Write(record + od::kBlock, page);
      Write(record + od::kAction, od::kActFreeBlock);
      Write(record + od::kFreeKind, od::kFreePage);
      Write(record + od::kWorkBefore, 2000);
      Write(record + od::kOn, 1);
      Write(record + od::kGoAfter, 1);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().object_dpc, record);
      CallExport(ctx, kKeInitializeTimerEx, 12, timer, 0);
      CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, dpc);
      // Inside the routine, before it frees the page: the call meets it.
      ASSERT_TRUE(WaitForWord(record + od::kEntered, 1));
      Write(record + od::kGoBefore, 1);
      CallExport(ctx, kKeInitializeTimerEx, 12, timer, 0);
      EXPECT_EQ(Read(record + od::kReturned), 1u) << "the call came before the routine returned, trial " << trial;
      EXPECT_EQ(Read(record + od::kAnswer), 0u) << "the page was given back, trial " << trial;
    }
  });
}

TEST(FreedDpcs, AKtimerMadeAnewWhileItsDpcGivesBackItsPage) {
  RunInChild("FreedDpcs.DISABLED_AKtimerMadeAnewWhileItsDpcGivesBackItsPage");
}

}  // namespace
