// The console's dispatch level: no thread runs while a DPC does, and a
// thread at DISPATCH_LEVEL keeps DPCs off. Timers that threads reset all the
// time beside a periodic one, a raised thread's lock word that its timer's
// DPC also takes, a DPC that queues itself until another timer fires, a
// removal beside a routine whose new run another DPC takes out, a timer made
// anew while another thread names it, a raised thread that blocks, and
// threads that end raised.
//
// A host that gets these wrong hangs or faults: they run in a shard of their
// own, and the cases that free memory under a running DPC in children.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/dispatch_level.h"
#include "kernel/dispatcher.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"
#include "tests/kernel_objects/environment.h"
#include "tests/kernel_objects/timer_support.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPsTerminateSystemThread = 258;

uint32_t Raise(X86Context& ctx) { return CallExport(ctx, kKeRaiseIrqlToDpcLevel, 4); }
void Lower(X86Context& ctx, uint32_t level) {
  ctx.ecx = level;
  CallExport(ctx, kKfLowerIrql, 4);
}

uint32_t High(int64_t value) { return uint32_t(uint64_t(value) >> 32); }

// Waits, at most 20 s, until `done` holds; false when it never did.
template <typename Done>
bool Within20s(Done done) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A kernel thread of the test's own; joined through its end signal.
struct Helper {
  kernel::ThreadRef thread;
  template <typename Body>
  explicit Helper(const char* name, Body body) : thread(kernel::StartHostThread(name, body)) {}
  bool Join() const {
    return thread && kernel::WaitForObjects({thread}, false, Milliseconds(20000), false) == 0;
  }
};

// Runs of a 16 ms periodic timer's DPC in two seconds.
uint32_t PeriodicRuns(X86Context& ctx) {
  const uint32_t timer = NewTimer(ctx, 1), dpc = GuestBlock(32), counter = GuestBlock(16);
  CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().count_dpc, counter);
  const int64_t due = Milliseconds(16);
  CallExport(ctx, kKeSetTimerEx, 24, timer, uint32_t(due), High(due), 16, dpc);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint32_t runs = Read(counter);
  CallExport(ctx, kKeCancelTimer, 8, timer);
  return runs;
}

// Four threads reset a watchdog timer of their own all the time (a set and
// a cancel per packet or poll): the game's periodic timer keeps its pace.
TEST(DispatchLevel, APeriodicTimerKeepsItsPaceBesideThreadsThatResetTheirTimers) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t alone = PeriodicRuns(ctx);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> resets{0};
    std::vector<Helper> watchdogs;
    for (int i = 0; i < 4; ++i) {
      watchdogs.emplace_back("watchdog", [&stop, &resets](X86Context& own) {
        const uint32_t timer = NewTimer(own, 0);
        const int64_t due = Milliseconds(1000);
        while (!stop.load()) {
          CallExport(own, kKeSetTimer, 20, timer, uint32_t(due), High(due), 0);
          CallExport(own, kKeCancelTimer, 8, timer);
          resets.fetch_add(1);
        }
      });
    }
    const uint64_t resets_before = resets.load();
    const uint32_t beside = PeriodicRuns(ctx);
    const uint64_t resets_beside = resets.load() - resets_before;
    stop = true;
    for (const Helper& watchdog : watchdogs) EXPECT_TRUE(watchdog.Join());
    EXPECT_GT(resets_beside, 0u) << "the watchdog threads never got in";
    EXPECT_GE(beside * 10, alone * 8) << "runs in 2 s beside " << resets_beside << " resets: " << beside
                                      << "; alone: " << alone;
  });
}

// A thread raises its level, takes a spin lock word of its own, works, calls
// a timer or DPC function and lets the word go; the DPC of a 1 ms periodic
// timer takes the same word. On the console the DPC cannot run while the
// thread is raised: it never finds the word held, and every call returns.
TEST(DispatchLevel, ARaisedThreadsLockWordIsNeverMetByItsTimersDpc) {
  enum CallKind { kSet, kSetEx, kInitialize, kCancel, kRemove, kInsert, kPoll };
  struct Case {
    const char* name;
    CallKind call;
  };
  const Case cases[] = {
      {"KeSetTimer", kSet},        {"KeSetTimerEx", kSetEx},         {"KeInitializeTimerEx", kInitialize},
      {"KeCancelTimer", kCancel},  {"KeRemoveQueueDpc", kRemove},    {"KeInsertQueueDpc", kInsert},
      {"a wait with a zero time-out", kPoll},
  };
  constexpr uint32_t kTrials = 20;  // of each call
  OnKernelThread([&cases](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 0), dpc = GuestBlock(32), record = GuestBlock(32), zero = GuestBlock(8);
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().lock_word_dpc, record);
    auto* word = reinterpret_cast<uint32_t*>(kernel::GuestBase + record);
    const int64_t due = Milliseconds(1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (uint32_t trial = 0; trial < kTrials; ++trial) {
        // Ticking, and its DPC has run since.
        CallExport(ctx, kKeSetTimerEx, 24, timer, uint32_t(due), High(due), 1, dpc);
        const uint32_t runs = Read(record + 4);
        ASSERT_TRUE(WaitForWord(record + 4, runs + 1, 20000)) << "the DPC never ran";
        const uint32_t level = Raise(ctx);
        while (__atomic_exchange_n(word, 1u, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
        // Two periods of work with the word held: the timer comes due meanwhile.
        const auto until = Clock::now() + std::chrono::milliseconds(2);
        while (Clock::now() < until) {
        }
        switch (c.call) {
          case kSet:
            CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), High(due), dpc);
            break;
          case kSetEx:
            CallExport(ctx, kKeSetTimerEx, 24, timer, uint32_t(due), High(due), 1, dpc);
            break;
          case kInitialize:
            CallExport(ctx, kKeInitializeTimerEx, 12, timer, 0);
            break;
          case kCancel:
            CallExport(ctx, kKeCancelTimer, 8, timer);
            break;
          case kRemove:
            CallExport(ctx, kKeRemoveQueueDpc, 8, dpc);
            break;
          case kInsert:
            CallExport(ctx, kKeInsertQueueDpc, 16, dpc, 0, 0);
            break;
          case kPoll:
            CallExport(ctx, kKeWaitForSingleObject, 24, timer, 0, 0, 0, zero);
            break;
        }
        __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
        Lower(ctx, level);
        if (Read(record + 8) != 0) {
          ADD_FAILURE() << "the DPC found the raised thread's word held, trial " << trial << " (gave up "
                        << Read(record + 12) << " times)";
          break;
        }
      }
      Write(record + 8, 0);
      Write(record + 12, 0);
    }
    CallExport(ctx, kKeCancelTimer, 8, timer);
    DrainDpcs(ctx);
  });
}

// A timer's DPC queues its own KDPC again on every run until another
// timer's DPC sets a word; that timer comes due meanwhile, as does a third
// one a thread waits for.
TEST(DispatchLevel, ADpcThatQueuesItselfLetsOtherTimersExpire) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t requeue = GuestBlock(32), record = GuestBlock(16), stopper = GuestBlock(32);
    const uint32_t first = NewTimer(ctx, 0), second = NewTimer(ctx, 0), third = NewTimer(ctx, 0);
    const uint32_t timeout = GuestBlock(8);
    CallExport(ctx, kKeInitializeDpc, 16, requeue, Guest().requeue_dpc, record);
    CallExport(ctx, kKeInitializeDpc, 16, stopper, Guest().count_dpc, record);  // sets the stop word
    const int64_t soon = Milliseconds(1), later = Milliseconds(10), latest = Milliseconds(20);
    // All armed before the first can expire: a DPC that queues itself keeps
    // every thread out until it stops, an arming of the second timer too.
    Raised raised(ctx);
    CallExport(ctx, kKeSetTimer, 20, first, uint32_t(soon), High(soon), requeue);
    CallExport(ctx, kKeSetTimer, 20, second, uint32_t(later), High(later), stopper);
    CallExport(ctx, kKeSetTimer, 20, third, uint32_t(latest), High(latest), 0);
    raised.Lower();
    Write64(timeout, Milliseconds(10000));
    const uint32_t waited = CallExport(ctx, kKeWaitForSingleObject, 24, third, 0, 0, 0, timeout);
    const bool stopped = WaitForWord(record, 1, 10000);
    if (!stopped) Write(record, 1);  // ends the chain of runs, so that the program goes on
    EXPECT_EQ(waited, 0u) << "the third timer's wait";
    EXPECT_TRUE(stopped) << "the second timer's DPC never ran beside the runs of the first one's";
    DrainDpcs(ctx);
    const uint32_t runs = Read(record + 4);
    EXPECT_GE(runs, 1u);
    DrainDpcs(ctx);
    EXPECT_EQ(Read(record + 4), runs) << "runs after the word was set";
  });
}

// A thread takes a DPC out of the queue while its routine runs; the routine
// queues its own KDPC once more, and a DPC behind it takes that new run out.
// The thread's removal comes once those DPCs are done: it answers 0 (the
// KDPC is no longer queued), and the KDPC ran once.
TEST(DispatchLevel, ARemovalBesideARoutineWhoseNewRunAnotherDpcTakesOut) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t own = GuestBlock(32), own_record = GuestBlock(od::kRecordSize);
    const uint32_t remover = GuestBlock(32), remover_record = GuestBlock(16);
    CallExport(ctx, kKeInitializeDpc, 16, own, Guest().object_dpc, own_record);
    Write(own_record + od::kDpc, own);
    Write(own_record + od::kAction, od::kActInsertOwn);
    Write(own_record + od::kOn, 1);
    CallExport(ctx, kKeInitializeDpc, 16, remover, Guest().remove_dpc, remover_record);
    Write(remover_record, own);
    // Queued together: the remover runs behind the routine's first run.
    Raised raised(ctx);
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, own, 0, 0), 1u);
    EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, remover, 0, 0), 1u);
    raised.Lower();
    ASSERT_TRUE(WaitForWord(own_record + od::kEntered, 1));
    std::atomic<uint32_t> answer{0xFF};
    std::atomic<bool> answered{false};
    Helper thread("removal", [&](X86Context& other) {
      answer = CallExport(other, kKeRemoveQueueDpc, 8, own);
      answered = true;
    });
    // (No early return from here on: the routine must go on, the thread end.)
    EXPECT_TRUE(InLine(1)) << "the removal never waited for the routine";
    Write(own_record + od::kGoBefore, 1);
    Write(own_record + od::kGoAfter, 1);
    const bool returned = Within20s([&answered] { return answered.load(); });
    ASSERT_TRUE(returned) << "KeRemoveQueueDpc never returned";
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(answer.load(), 0u) << "KeRemoveQueueDpc's answer";
    DrainDpcs(ctx);
    EXPECT_EQ(Read(own_record + od::kAnswer), 1u) << "the routine queued its KDPC again";
    EXPECT_EQ(Read(remover_record + 4), 1u) << "the DPC behind it took that run out";
    EXPECT_EQ(Read(own_record + od::kEntered), 1u) << "runs of the routine";
  });
}

// One thread makes a KTIMER anew again and again while another names its
// address (each timer call binds the address first): the address names the
// one timer throughout.
TEST(DispatchLevel, ATimerMadeAnewIsTheOneObjectItsAddressNames) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 0);
    const kernel::ObjectRef original = kernel::BindDispatcherObject(timer);
    std::atomic<bool> stop{false};
    Helper maker("maker", [&stop, timer](X86Context& other) {
      while (!stop.load()) CallExport(other, kKeInitializeTimerEx, 12, timer, 0);
    });
    uint64_t bindings = 0, strangers = 0;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      strangers += kernel::BindDispatcherObject(timer) != original;
      ++bindings;
    }
    stop = true;
    EXPECT_TRUE(maker.Join());
    EXPECT_EQ(strangers, 0u) << "bindings to another object, of " << bindings;
    EXPECT_EQ(kernel::BindDispatcherObject(timer), original) << "the address names the timer it was made as";
  });
}

// A game object ticks through a one-shot timer whose DPC runs the game's
// start-up helper again (KeInitializeDpc, KeInitializeTimerEx, KeSetTimer);
// a thread tears it down: KeCancelTimer, then the block goes to its next
// owner. No DPC of it runs after the cancel, and nothing of it writes into
// the next owner's block.
TEST(DispatchLevel, DISABLED_ATeardownAfterItsDpcRemadeTheTimer) {
  constexpr uint32_t kBlockSize = 0x80, kDpcInBlock = 0x40, kFill = 0xA5A5A5A5, kTrials = 50;
  OnKernelThread([](X86Context& ctx) {
    for (uint32_t trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(testing::Message() << "trial " << trial);
      const uint32_t block = CallExport(ctx, kExAllocatePoolWithTag, 12, kBlockSize, 0x74736554);
      ASSERT_NE(block, 0u);
      const uint32_t record = GuestBlock(od::kRecordSize), dpc = block + kDpcInBlock;
      const int64_t due = trial % 2 ? -1 : Milliseconds(1);
      CallExport(ctx, kKeInitializeTimerEx, 12, block, 0);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().object_dpc, record);
      Write(record + od::kTimer, block);
      Write(record + od::kDpc, dpc);
      Write(record + od::kBlock, block);
      Write(record + od::kAction, od::kActMakeAnew);
      Write64(record + od::kDue, due);
      Write(record + od::kOn, 1);
      Write(record + od::kGoBefore, 1);
      Write(record + od::kGoAfter, 1);
      CallExport(ctx, kKeSetTimer, 20, block, uint32_t(due), High(due), dpc);
      ASSERT_TRUE(WaitForWord(record + od::kReturned, 2)) << "the object never ticked";
      // The teardown meets a run of the routine as it begins: its call comes
      // while the routine makes the timer anew.
      const uint32_t seen = Read(record + od::kEntered);
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (Read(record + od::kEntered) == seen && Clock::now() < end) {
      }
      EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, block), 1u) << "KeCancelTimer's answer";
      const uint32_t entered = Read(record + od::kEntered);
      EXPECT_EQ(Read(record + od::kReturned), entered) << "a run was still going on when KeCancelTimer returned";
      CallExport(ctx, kExFreePool, 8, block);
      const uint32_t next = CallExport(ctx, kExAllocatePoolWithTag, 12, kBlockSize, 0x74736554);
      ASSERT_NE(next, 0u);
      for (uint32_t offset = 0; offset < kBlockSize; offset += 4) Write(next + offset, kFill);
      FlushTimers(ctx);
      DrainDpcs(ctx);
      EXPECT_EQ(Read(record + od::kEntered), entered) << "runs after KeCancelTimer returned";
      uint32_t written = 0;
      for (uint32_t offset = 0; offset < kBlockSize; offset += 4) written += Read(next + offset) != kFill;
      EXPECT_EQ(written, 0u) << "words of the next owner's block written";
      CallExport(ctx, kExFreePool, 8, next);
      if (HasFailure()) return;
    }
  });
}

TEST(DispatchLevel, ATeardownAfterItsDpcRemadeTheTimer) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    RunInChild("DispatchLevel.DISABLED_ATeardownAfterItsDpcRemadeTheTimer");
    if (HasFailure()) return;
  }
}

// A raised thread that blocks (a wait with a time-out, a delay) lets DPCs
// run meanwhile and holds them off again once it goes on: on the console it
// would be a fault, here the wait ends. The timer it waits for expires, its
// DPC runs, and after the wait a new expiry waits for the thread to lower.
TEST(DispatchLevel, ARaisedThreadThatBlocksLetsDpcsRunMeanwhile) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t timer = NewTimer(ctx, 0), dpc = GuestBlock(32), counter = GuestBlock(16);
    const uint32_t timeout = GuestBlock(8), interval = GuestBlock(8);
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().count_dpc, counter);
    Write64(timeout, Milliseconds(20000));
    const int64_t due = Milliseconds(1);
    Raised raised(ctx);
    CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), High(due), dpc);
    EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, timer, 0, 0, 0, timeout), 0u) << "the wait";
    EXPECT_EQ(Read(counter), 1u) << "runs of the DPC when the wait ended";
    CallExport(ctx, kKeSetTimer, 20, timer, uint32_t(due), High(due), dpc);
    Write64(interval, Milliseconds(50));
    EXPECT_EQ(CallExport(ctx, kKeDelayExecutionThread, 16, 0, 0, interval), 0u) << "the delay";
    EXPECT_EQ(Read(counter), 2u) << "runs of the DPC when the delay ended";
    CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, dpc);
    const bool waits = InLine(1);
    EXPECT_EQ(Read(counter), 2u) << "the DPC ran while the thread was raised again";
    raised.Lower();
    EXPECT_TRUE(waits) << "the \"dpc\" thread never came for the expiry";
    FlushTimers(ctx);
    EXPECT_EQ(Read(counter), 3u);
  });
}

// DPC routines that come back at another level than they were called at:
// one lowered its level to PASSIVE_LEVEL and raised it again, one lowered it
// only. Neither leaves the dispatch level held, or given back, past its
// return: a thread's timer call still gets in, and the next DPC runs at
// DISPATCH_LEVEL.
void LowerToPassive(X86Context& ctx) {
  ctx.ecx = 0;
  CallExport(ctx, kKfLowerIrql, 4);
}
void LowerAndRaiseAgainDpc(X86Context& ctx, uint8_t*) {
  LowerToPassive(ctx);
  CallExport(ctx, kKeRaiseIrqlToDpcLevel, 4);
  ctx.esp += 20;
}
void LowerOnlyDpc(X86Context& ctx, uint8_t*) {
  LowerToPassive(ctx);
  ctx.esp += 20;
}
std::atomic<uint32_t> g_level_seen{0xFF};
void ReadLevelDpc(X86Context& ctx, uint8_t*) {
  g_level_seen = CallExport(ctx, 103, 4);  // KeGetCurrentIrql
  ctx.esp += 20;
}

TEST(DispatchLevel, ADpcThatComesBackAtAnotherLevelLeavesTheLevelWhole) {
  const struct {
    const char* name;
    X86Function routine;
  } cases[] = {{"lowers and raises again", LowerAndRaiseAgainDpc}, {"lowers only", LowerOnlyDpc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnKernelThread([&c](X86Context& ctx) {
      const uint32_t dpc = GuestBlock(32), reader = GuestBlock(32), timer = NewTimer(ctx, 0);
      CallExport(ctx, kKeInitializeDpc, 16, dpc, x86_register_callback(c.routine), 0);
      CallExport(ctx, kKeInitializeDpc, 16, reader, x86_register_callback(ReadLevelDpc), 0);
      g_level_seen = 0xFF;
      Raised raised(ctx);
      EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, dpc, 0, 0), 1u);
      EXPECT_EQ(CallExport(ctx, kKeInsertQueueDpc, 16, reader, 0, 0), 1u);
      raised.Lower();
      ASSERT_TRUE(Within20s([] { return g_level_seen.load() != 0xFF; })) << "the DPC behind it never ran";
      EXPECT_EQ(g_level_seen.load(), 2u) << "the next DPC's level";
      std::atomic<bool> answered{false};
      Helper caller("caller", [&answered, timer](X86Context& own) {
        CallExport(own, kKeCancelTimer, 8, timer);
        answered = true;
      });
      ASSERT_TRUE(Within20s([&answered] { return answered.load(); })) << "a thread's call never got in";
      EXPECT_TRUE(caller.Join());
    });
  }
}

// A thread that ends at DISPATCH_LEVEL (returning, or through
// PsTerminateSystemThread) lets the level go with it, and one that lowers
// more often than it raised changes nothing: DPCs run afterwards, and a
// raised thread still keeps them off.
TEST(DispatchLevel, AThreadThatEndsRaisedOrLowersTooOftenLeavesTheLevelWhole) {
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "PsTerminateSystemThread" : "returns");
    Helper raised("raised", [terminate](X86Context& own) {
      Raise(own);
      Raise(own);
      if (terminate) CallExport(own, kPsTerminateSystemThread, 4, 0);
    });
    ASSERT_TRUE(raised.Join());
  }
  OnKernelThread([](X86Context& ctx) {
    Lower(ctx, 0);
    const uint32_t level = Raise(ctx);
    EXPECT_EQ(level, 0u);
    Lower(ctx, 0);
    Lower(ctx, 0);
    const uint32_t timer = NewTimer(ctx, 0), dpc = GuestBlock(32), counter = GuestBlock(16);
    CallExport(ctx, kKeInitializeDpc, 16, dpc, Guest().count_dpc, counter);
    CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, dpc);
    FlushTimers(ctx);
    EXPECT_EQ(Read(counter), 1u) << "the timer's DPC ran";

    Raise(ctx);
    CallExport(ctx, kKeSetTimer, 20, timer, 0, 0, dpc);
    // The "dpc" thread comes for the expiry and waits.
    const bool waits = InLine(1);
    EXPECT_EQ(Read(counter), 1u) << "the DPC ran while the thread was raised";
    Lower(ctx, 0);
    EXPECT_TRUE(waits);
    FlushTimers(ctx);
    EXPECT_EQ(Read(counter), 2u) << "the DPC ran once the thread lowered";
  });
}

}  // namespace
