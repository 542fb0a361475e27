// Every order in which a timer's DPC and another thread meet, as one table.
// A game object owns a block with its KTIMER and KDPC and arms the timer
// with that DPC. The rows say what the routine does to its own timer and
// KDPC while it runs; the columns what another thread does meanwhile. On
// the console no thread runs while a DPC does, so every cell has the one
// outcome of the thread's call coming once the routine has returned: what
// the call answers, what the header reads, whether the DPC may still run.
// The routine works before and after its action, and the thread meets it
// in one of the two stretches, so that both orders are met here.
//
// A cell that fails may leave a DPC running into memory the game gave to
// its next owner: each row runs in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kernel/dispatch_level.h"
#include "tests/kernel_objects/environment.h"
#include "tests/kernel_objects/timer_support.h"

namespace {

using namespace test;

constexpr uint32_t kBlockSize = 0x80, kDpcInBlock = 0x40, kTag = 0x74736554, kFill = 0xA5A5A5A5;
constexpr uint32_t kTimeout = 0x102;
constexpr uint32_t kTimerLike = 0x000A0008;  // a word that reads as a notification KTIMER's type and size
constexpr uint32_t kWork = 2000;  // microseconds of work before and after the routine's action
constexpr uint32_t kTrials = 10;  // of each cell
// The row a child runs.
constexpr const char* kRowVariable = "VARNIX_TIMER_ORDER_ROW";
constexpr const wchar_t* kWideRowVariable = L"VARNIX_TIMER_ORDER_ROW";

struct Row {
  const char* name;
  uint32_t action;
  int64_t due;     // of the routine's arming, an NT time-out
  bool armed;      // the timer is armed once the routine has returned
  uint32_t state;  // and its header reads
  bool goes_on;    // the routine arms its timer each run: the DPC runs until it is stopped
  uint32_t runs;   // of the DPC in all, when it does not go on
};
// The one-shot notification timer is due in 1 ms.
const Row kRows[] = {
    {"does nothing to them", od::kActNothing, 0, false, 1, false, 1},
    {"arms its timer again for 1 ms", od::kActArmAgain, Milliseconds(1), true, 0, true, 0},
    {"arms its timer again in the past", od::kActArmAgain, 0, true, 0, true, 0},
    {"arms its timer again for less than a tick", od::kActArmAgain, -1, true, 0, true, 0},
    {"makes its timer and KDPC anew and arms them", od::kActMakeAnew, Milliseconds(1), true, 0, true, 0},
    {"cancels its own timer", od::kActCancelOwn, 0, false, 1, false, 1},
    {"frees its block", od::kActFreeBlock, 0, false, 1, false, 1},
    {"inserts its KDPC once more", od::kActInsertOwn, 0, false, 1, false, 2},
};

enum Column { kCancelThenFree, kSet, kReadHeader, kPoll, kNtCancelState, kRemoveDpc, kColumns };
const char* const kColumnNames[kColumns] = {
    "KeCancelTimer, then frees the block", "KeSetTimer or NtSetTimerEx",   "reads the header word",
    "a wait with a zero time-out",         "NtCancelTimer's state",        "KeRemoveQueueDpc",
};

// Busy: the thread must meet the routine within its work.
bool SpinFor(uint32_t address, uint32_t value) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Read(address) < value) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the word at " << std::hex << address << " never reached " << value << " (20 s)";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// One game object: its block, KTIMER, KDPC and the routine's record. The
// timer is in the block, or is a handle timer the game armed through the
// address ObReferenceObjectByHandle gave it.
struct GameObject {
  uint32_t block = 0, timer = 0, dpc = 0, record = 0, handle = 0;

  uint32_t Word(uint32_t offset) const { return Read(record + offset); }
  uint32_t Header() const { return Read(timer + 4); }
};

GameObject Make(X86Context& ctx, const Row& row, bool handle_timer, uint32_t free_kind, Pages& pages) {
  GameObject o;
  o.block = free_kind == od::kFreePage ? pages.Allocate(ctx)
                                       : CallExport(ctx, kExAllocatePoolWithTag, 12, kBlockSize, kTag);
  o.record = GuestBlock(od::kRecordSize);
  o.dpc = o.block + kDpcInBlock;
  if (handle_timer) {
    const uint32_t cells = GuestBlock(16);
    EXPECT_EQ(CallExport(ctx, kNtCreateTimer, 16, cells, 0, 0), 0u);
    o.handle = Read(cells);
    EXPECT_EQ(CallExport(ctx, kObReferenceObjectByHandle, 16, o.handle, 0, cells + 4), 0u);
    o.timer = Read(cells + 4);
  } else {
    o.timer = o.block;
    CallExport(ctx, kKeInitializeTimerEx, 12, o.timer, 0);
  }
  CallExport(ctx, kKeInitializeDpc, 16, o.dpc, Guest().object_dpc, o.record);
  Write(o.record + od::kTimer, o.timer);
  Write(o.record + od::kDpc, o.dpc);
  Write(o.record + od::kBlock, o.block);
  Write(o.record + od::kAction, row.action);
  Write64(o.record + od::kDue, row.due);
  Write(o.record + od::kWorkBefore, kWork);
  Write(o.record + od::kWorkAfter, kWork);
  Write(o.record + od::kFreeKind, free_kind);
  Write(o.record + od::kOn, 1);
  const int64_t due = Milliseconds(1);
  EXPECT_EQ(CallExport(ctx, kKeSetTimer, 20, o.timer, uint32_t(due), uint32_t(uint64_t(due) >> 32), o.dpc), 0u);
  return o;
}

// Waits for the first run of the routine, before its action or after it,
// and keeps it there until LetGo.
bool Meet(const GameObject& o, bool after) {
  if (!after) return SpinFor(o.record + od::kEntered, 1);
  Write(o.record + od::kGoBefore, 1);
  return SpinFor(o.record + od::kActed, 1);
}
// The routine works on for kWork microseconds; the thread's call, made
// now, comes within that work.
void LetGo(const GameObject& o) {
  Write(o.record + od::kGoBefore, 1);
  Write(o.record + od::kGoAfter, 1);
}

// A block of the same size for the next owner, filled: the allocator often
// gives the freed one back.
uint32_t NextOwner(X86Context& ctx) {
  const uint32_t block = CallExport(ctx, kExAllocatePoolWithTag, 12, kBlockSize, kTag);
  EXPECT_NE(block, 0u);
  for (uint32_t offset = 0; offset < kBlockSize; offset += 4) Write(block + offset, kFill);
  return block;
}
uint32_t WordsWritten(uint32_t block, uint32_t bytes) {
  uint32_t written = 0;
  for (uint32_t offset = 0; offset < bytes; offset += 4) written += Read(block + offset) != kFill;
  return written;
}

// The "dpc" thread is done with everything due or queued so far.
void Settle(X86Context& ctx) {
  FlushTimers(ctx);
  DrainDpcs(ctx);
}

// Stops the DPC where it goes on, lets both threads settle, and gives the
// block and the handle back.
void TearDown(X86Context& ctx, const Row& row, const GameObject& o, bool block_freed) {
  Write(o.record + od::kOn, 0);
  if (!block_freed) CallExport(ctx, kKeCancelTimer, 8, o.timer);
  if (o.handle) CallExport(ctx, kNtCancelTimer, 12, o.handle, 0);
  Settle(ctx);
  EXPECT_EQ(o.Word(od::kReturned), o.Word(od::kEntered)) << "every run returned";
  EXPECT_EQ(o.Word(od::kAnswer), row.action == od::kActInsertOwn ? 1u : 0u) << "the answer of the routine's own call";
  if (!block_freed) CallExport(ctx, kExFreePool, 8, o.block);
  if (o.handle) CallExport(ctx, kNtClose, 8, o.handle);
}

// The thread's call came once the routine had returned: no run was going
// on then (when the DPC goes on, the next may have started since).
void ExpectAfterTheRoutine(const Row& row, uint32_t entered, uint32_t returned) {
  if (row.goes_on) {
    EXPECT_GE(returned, 1u) << "the call was answered before the run it met returned";
  } else {
    EXPECT_EQ(entered, row.runs) << "runs of the DPC when the call was answered";
    EXPECT_EQ(returned, entered) << "a run was still going on when the call was answered";
  }
}

// The game frees the block, as it may once the thread's call told it that
// no DPC runs: its next owner fills it, and nothing of the timer's expiry
// or its DPC runs or writes there after. `entered` is the runs by then.
void FreeToTheNextOwner(X86Context& ctx, const Row& row, const GameObject& o, uint32_t entered) {
  CallExport(ctx, kExFreePool, 8, o.block);
  const uint32_t next = NextOwner(ctx);
  Settle(ctx);
  EXPECT_EQ(o.Word(od::kEntered), entered) << "runs after the block was freed";
  EXPECT_EQ(WordsWritten(next, kBlockSize), 0u) << "words of the next owner's block written";
  CallExport(ctx, kExFreePool, 8, next);
  TearDown(ctx, row, o, true);
}

// NtSetTimerEx of the handle for a minute later: its previous state.
uint32_t NtSetForAMinute(X86Context& ctx, uint32_t handle) {
  const uint32_t cells = GuestBlock(16);
  Write64(cells, Milliseconds(60000));
  Write(cells + 8, 0xFF);
  EXPECT_EQ(CallExport(ctx, kNtSetTimerEx, 36, handle, cells, 0, 0, 0, 0, 0, cells + 8), 0u);
  return Read(cells + 8) & 0xFF;
}

// A cell of the rows where the routine keeps its block.
void RunCell(X86Context& ctx, const Row& row, Column column, uint32_t trial, Pages& pages) {
  const bool after = trial % 2 == 1;
  const bool handle_timer = column == kNtCancelState || (column == kSet && trial / 2 % 2 == 1);
  const GameObject o = Make(ctx, row, handle_timer, od::kFreePool, pages);
  if (!Meet(o, after)) return TearDown(ctx, row, o, false);
  if (column != kRemoveDpc) LetGo(o);
  switch (column) {
    case kCancelThenFree: {
      const uint32_t answer = CallExport(ctx, kKeCancelTimer, 8, o.timer);
      const uint32_t entered = o.Word(od::kEntered), returned = o.Word(od::kReturned);
      EXPECT_EQ(answer, row.armed ? 1u : 0u) << "KeCancelTimer's answer";
      EXPECT_EQ(returned, entered) << "a run was still going on when KeCancelTimer returned";
      return FreeToTheNextOwner(ctx, row, o, entered);
    }
    case kSet: {
      const int64_t later = Milliseconds(60000);
      if (o.handle) {
        EXPECT_EQ(NtSetForAMinute(ctx, o.handle), row.state) << "NtSetTimerEx's previous state";
      } else {
        const uint32_t answer =
            CallExport(ctx, kKeSetTimer, 20, o.timer, uint32_t(later), uint32_t(uint64_t(later) >> 32), 0);
        EXPECT_EQ(answer, row.armed ? 1u : 0u) << "KeSetTimer's answer";
      }
      const uint32_t entered = o.Word(od::kEntered), returned = o.Word(od::kReturned);
      EXPECT_EQ(returned, entered) << "a run was still going on when the arming returned";
      EXPECT_EQ(o.Header(), 0u) << "the header once armed";
      Settle(ctx);
      EXPECT_EQ(o.Word(od::kEntered), entered) << "runs after the thread's arming replaced the DPC's";
      EXPECT_EQ(o.Header(), 0u) << "the header of the thread's arming, once the expiry is over";
      EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, o.timer), 1u) << "the thread's arming stands";
      return TearDown(ctx, row, o, false);
    }
    case kReadHeader: {
      if (row.state == 0) {
        EXPECT_EQ(o.Header(), 0u) << "the header while the routine runs";
        SpinFor(o.record + od::kReturned, 1);
        EXPECT_EQ(o.Header(), 0u) << "the header once the routine returned";
        return TearDown(ctx, row, o, false);
      }
      // The game frees the block once it reads the timer signalled.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (o.Header() != 1 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      const uint32_t entered = o.Word(od::kEntered), returned = o.Word(od::kReturned);
      if (o.Header() != 1) {
        ADD_FAILURE() << "the header never read signalled (20 s)";
        return TearDown(ctx, row, o, false);
      }
      ExpectAfterTheRoutine(row, entered, returned);
      return FreeToTheNextOwner(ctx, row, o, entered);
    }
    case kPoll: {
      const uint32_t zero = GuestBlock(8);
      const uint32_t status = CallExport(ctx, kKeWaitForSingleObject, 24, o.timer, 0, 0, 0, zero);
      ExpectAfterTheRoutine(row, o.Word(od::kEntered), o.Word(od::kReturned));
      EXPECT_EQ(status, row.state ? 0u : kTimeout) << "the wait's answer";
      return TearDown(ctx, row, o, false);
    }
    case kNtCancelState: {
      const uint32_t state = GuestBlock(8);
      Write(state, 0xFF);
      EXPECT_EQ(CallExport(ctx, kNtCancelTimer, 12, o.handle, state), 0u);
      const uint32_t entered = o.Word(od::kEntered);
      EXPECT_EQ(o.Word(od::kReturned), entered) << "a run was still going on when NtCancelTimer returned";
      EXPECT_EQ(Read(state) & 0xFF, row.state) << "NtCancelTimer's state";
      Settle(ctx);
      EXPECT_EQ(o.Word(od::kEntered), entered) << "runs after NtCancelTimer returned";
      return TearDown(ctx, row, o, false);
    }
    case kRemoveDpc: {
      // The routine goes on only once the removal waits for it: the call
      // surely met it running.
      std::atomic<bool> answered{false};
      std::thread releaser([&o, &answered] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kernel::DispatchLevelWaiters() == 0 && !answered.load() && std::chrono::steady_clock::now() < end)
          std::this_thread::yield();
        LetGo(o);
      });
      const uint32_t answer = CallExport(ctx, kKeRemoveQueueDpc, 8, o.dpc);
      answered = true;
      releaser.join();
      ExpectAfterTheRoutine(row, o.Word(od::kEntered), o.Word(od::kReturned));
      EXPECT_EQ(answer, 0u) << "KeRemoveQueueDpc's answer: the DPC ran, whatever it queued";
      if (!row.goes_on) {
        Settle(ctx);
        EXPECT_EQ(o.Word(od::kEntered), row.runs) << "runs of the DPC in all";
      }
      return TearDown(ctx, row, o, false);
    }
    default:
      return TearDown(ctx, row, o, false);
  }
}

// A cell of the row where the routine frees its block: the thread comes
// once it has, as the block's next owner (or, for NtCancelTimer, as the
// owner of the handle timer, which stays).
void RunFreedCell(X86Context& ctx, const Row& row, Column column, uint32_t trial, Pages& pages) {
  const bool handle_timer = column == kNtCancelState || (column == kSet && trial / 2 % 2 == 1);
  // Who takes the memory the routine frees, for the header column: the
  // pool's next owner, who fills it; the next owner on the game's own heap,
  // where the memory keeps what it held, who writes its first two words, or
  // four whose first reads like a KTIMER's type and size; or no one (a page
  // given back).
  const uint32_t variant = trial % 4;
  const uint32_t free_kind = column != kReadHeader || variant == 0 ? od::kFreePool
                             : variant == 3                     ? od::kFreePage
                                                                : od::kFreeHeap;
  const GameObject o = Make(ctx, row, handle_timer, free_kind, pages);
  if (!Meet(o, true)) return TearDown(ctx, row, o, free_kind != od::kFreeHeap);
  const int64_t later = Milliseconds(60000);
  const uint32_t zero = GuestBlock(8);
  uint32_t next = 0;
  switch (column) {
    case kReadHeader:
      if (free_kind == od::kFreePool) {
        next = NextOwner(ctx);
      } else if (variant == 1) {
        Write(o.block, kFill);
        Write(o.block + 4, kFill);
      } else if (variant == 2) {
        for (uint32_t offset = 0; offset < 16; offset += 4) Write(o.block + offset, kFill);
        Write(o.block, kTimerLike);
      }
      LetGo(o);
      Settle(ctx);
      if (free_kind == od::kFreePool) {
        EXPECT_EQ(WordsWritten(next, kBlockSize), 0u) << "words of the next owner's block written";
      } else if (free_kind == od::kFreeHeap) {
        EXPECT_EQ(Read(o.block + 4), kFill) << "the next owner's second word";
        CallExport(ctx, kExFreePool, 8, o.block);
      }
      break;
    case kCancelThenFree:
      LetGo(o);
      next = NextOwner(ctx);
      CallExport(ctx, kKeInitializeTimerEx, 12, next, 0);
      EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, next), 0u) << "KeCancelTimer of the next owner's new timer";
      EXPECT_EQ(Read(next + 4), 0u);
      break;
    case kSet:
      LetGo(o);
      if (o.handle) {
        EXPECT_EQ(NtSetForAMinute(ctx, o.handle), row.state) << "NtSetTimerEx's previous state";
        break;
      }
      next = NextOwner(ctx);
      CallExport(ctx, kKeInitializeTimerEx, 12, next, 0);
      EXPECT_EQ(CallExport(ctx, kKeSetTimer, 20, next, uint32_t(later), uint32_t(uint64_t(later) >> 32), 0), 0u)
          << "KeSetTimer of the next owner's new timer";
      Settle(ctx);
      EXPECT_EQ(Read(next + 4), 0u) << "the header of the next owner's armed timer";
      EXPECT_EQ(CallExport(ctx, kKeCancelTimer, 8, next), 1u);
      break;
    case kPoll:
      LetGo(o);
      next = NextOwner(ctx);
      CallExport(ctx, kKeInitializeTimerEx, 12, next, 0);
      EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, next, 0, 0, 0, zero), kTimeout);
      Settle(ctx);
      EXPECT_EQ(Read(next + 4), 0u) << "the header of the next owner's new timer";
      EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, next, 0, 0, 0, zero), kTimeout);
      break;
    case kNtCancelState: {
      LetGo(o);
      const uint32_t state = GuestBlock(8);
      Write(state, 0xFF);
      EXPECT_EQ(CallExport(ctx, kNtCancelTimer, 12, o.handle, state), 0u);
      EXPECT_EQ(Read(state) & 0xFF, row.state) << "NtCancelTimer's state";
      break;
    }
    case kRemoveDpc:
      LetGo(o);
      next = NextOwner(ctx);
      CallExport(ctx, kKeInitializeDpc, 16, next + kDpcInBlock, Guest().record_dpc, GuestBlock(64));
      EXPECT_EQ(CallExport(ctx, kKeRemoveQueueDpc, 8, next + kDpcInBlock), 0u) << "of the next owner's new KDPC";
      break;
    default:
      break;
  }
  if (next) CallExport(ctx, kExFreePool, 8, next);
  TearDown(ctx, row, o, true);
  EXPECT_EQ(o.Word(od::kEntered), row.runs) << "runs of the DPC in all";
}

// One row, every column: run in a child with the row's index in kRowVariable.
TEST(TimerOrders, DISABLED_OneRow) {
  const char* index = std::getenv(kRowVariable);
  ASSERT_NE(index, nullptr);
  const Row& row = kRows[std::atoi(index)];
  OnKernelThread([&row](X86Context& ctx) {
    Pages pages;
    for (int column = 0; column < kColumns; ++column) {
      for (uint32_t trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(testing::Message() << "the DPC " << row.name << "; the thread: " << kColumnNames[column]
                                        << "; trial " << trial);
        if (row.action == od::kActFreeBlock)
          RunFreedCell(ctx, row, Column(column), trial, pages);
        else
          RunCell(ctx, row, Column(column), trial, pages);
        if (HasFatalFailure()) return;
      }
    }
  });
}

TEST(TimerOrders, EachOrderOfADpcAndAThreadHasTheConsolesOutcome) {
  for (size_t index = 0; index < std::size(kRows); ++index) {
    SCOPED_TRACE(kRows[index].name);
    const std::wstring value = std::to_wstring(index);
    RunInChild("TimerOrders.DISABLED_OneRow", kWideRowVariable, value.c_str());
  }
}

}  // namespace
