// Threads: guest blocks and first registers, start and end, suspension,
// APCs, priorities, and creation that fails cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kernel/dispatcher.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "tests/kernel_objects/environment.h"

namespace {

using namespace test;

// Checks guest threads at two levels: directly through the kernel's host functions, and through
// the kernel exports that game code calls by ordinal. The `ThreadBlocks` tests read the guest
// memory of threads that are never started, while the later ones start, suspend, resume or refuse
// threads. Guest routines report into a record in guest memory, which the test reads once the
// thread has ended or while it is known to be blocked. The export tests run inside
// `OnKernelThread`, which supplies the context `CallExport` needs; the number after each ordinal
// is 4 bytes per argument plus 4.
enum : uint32_t {
  kKeAlertResumeThread = 92,
  kKeGetCurrentThread = 104,
  kKeQueryBasePriorityThread = 124,
  kKeResumeThread = 140,
  kKeSetBasePriorityThread = 143,
  kKeSetPriorityThread = 148,
  kKeSuspendThread = 152,
  kKeWaitForSingleObject = 159,
  kNtClose = 187,
  kNtCreateEvent = 189,
  kNtQueueApcThread = 206,
  kNtResumeThread = 224,
  kNtSuspendThread = 231,
  kPsCreateSystemThread = 254,
  kPsCreateSystemThreadEx = 255,
};

// Waits on a handle from the host with a generous time-out.
uint32_t WaitHandle(uint32_t handle, int milliseconds = 10000) {
  return kernel::WaitForObjects({kernel::LookupHandle(handle)}, false, Milliseconds(milliseconds), false);
}

// Compares addresses only and never dereferences `thread`. The local copy of the list holds
// references, so its entries stay alive during the search.
bool Listed(const kernel::Thread* thread) {
  const auto threads = kernel::ListThreads();
  return std::any_of(threads.begin(), threads.end(), [&](const kernel::ThreadRef& t) { return t.get() == thread; });
}

// A finished thread wakes its waiters first and leaves the list just after, on
// its own host thread: give it a moment before calling it still listed.
bool LeavesList(const kernel::Thread* thread) {
  // At most 200 sleeps of 10 ms, about 2 seconds. The list is read once more after the loop, so a
  // thread that leaves during the last sleep still counts as gone.
  for (int i = 0; i < 200 && Listed(thread); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !Listed(thread);
}

// Stack requests below 0x10000 are raised to it, but larger ones are kept exactly: 0x10001 is not
// rounded up to a page. TLS sizes round up to a multiple of 4, so 5 becomes 8 while 0x2C stays.
TEST(ThreadBlocks, StackAndTlsSizes) {
  struct Case {
    uint32_t requested_stack, requested_tls, stack, tls;
  } cases[] = {{0, 0, 0x10000, 0}, {0x8000, 5, 0x10000, 8}, {0x10000, 0x2C, 0x10000, 0x2C}, {0x10001, 4, 0x10001, 4}};
  for (const Case& c : cases) {
    kernel::ThreadRef thread = kernel::CreateGuestThread(c.requested_stack, c.requested_tls, 0, 0, 0, false);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->stack_size, c.stack);
    // The TLS area is cut from the top of the stack, so its bytes count within `stack_size`; with
    // no TLS it coincides with `stack_base`.
    EXPECT_EQ(thread->tls_area, thread->stack_base - c.tls);
    EXPECT_EQ(Read(thread->kpcr + 0x08), thread->stack_base - c.stack) << "StackLimit";
    EXPECT_EQ(Read(thread->kthread + 0x20), thread->stack_base - c.stack) << "StackLimit";
    EXPECT_EQ(Read(thread->kthread + 0x28), thread->tls_area) << "TlsData";
  }
}

TEST(ThreadBlocks, KpcrAndKthreadFields) {
  kernel::ThreadRef thread = kernel::CreateGuestThread(0, 0x2C, 0, 0, 0, false);
  kernel::ThreadRef next = kernel::CreateGuestThread(0, 0, 0, 0, 0, false);
  ASSERT_TRUE(thread && next);
  // Ids advance by 4 per thread, so this holds only while nothing else creates a thread between
  // the two calls above.
  EXPECT_EQ(next->thread_id, thread->thread_id + 4);
  EXPECT_GE(thread->thread_id, 0x10u);
  const uint32_t kpcr = thread->kpcr, kthread = thread->kthread;
  EXPECT_EQ(kpcr % 64, 0u);
  EXPECT_EQ(kthread % 64, 0u);
  // Pairs of offset and expected word. The words at 0x18 and 0x1C point back to the KPCR itself,
  // and the one at 0x20 points to the part starting at 0x28, whose first word is the current
  // KTHREAD.
  const uint32_t kpcr_fields[][2] = {{0x00, 0xFFFFFFFF},  {0x04, thread->stack_base}, {0x18, kpcr},
                                     {0x1C, kpcr},        {0x20, kpcr + 0x28},       {0x28, kthread}};
  for (const auto& f : kpcr_fields) EXPECT_EQ(Read(kpcr + f[0]), f[1]) << "KPCR+" << f[0];
  // Irql is a single byte, so it is read through `GuestBase` rather than as a word with `Read`.
  EXPECT_EQ(kernel::GuestBase[kpcr + 0x24], 0) << "Irql";
  EXPECT_EQ(kernel::GuestBase[kthread], 6);
  EXPECT_EQ(kernel::GuestBase[kthread + 2], 0x80);
  EXPECT_EQ(Read(kthread + 0x1C), thread->stack_base);
  EXPECT_EQ(Read(kthread + 0x12C), thread->thread_id);
  // Looking up the KTHREAD's guest address must find the existing host object; a second object for
  // the same address would have its own state, and waits on it would miss the thread's end.
  EXPECT_EQ(kernel::BindDispatcherObject(kthread), thread);
}

TEST(ThreadLifecycle, StartRegistersAndExitStatus) {
  const uint32_t record = GuestBlock(64);
  // A TLS size that is no multiple of 16 makes the rounding in the esp check below matter. With a
  // `stack_base` aligned to 16, the TLS area is at base - 0x2C, rounds down to base - 0x30, the
  // first esp is base - 0x40, and the routine sees base - 0x48.
  kernel::ThreadRef thread = kernel::CreateGuestThread(0, 0x2C, 0, Guest().report, record, false);
  ASSERT_TRUE(thread);
  const uint32_t handle = kernel::CreateHandle(thread);
  ASSERT_TRUE(kernel::StartThread(thread));
  EXPECT_EQ(WaitHandle(handle), 0u);
  EXPECT_EQ(thread->exit_status, 0x600Du) << "the routine's eax";
  EXPECT_EQ(Read(thread->kthread + 4), 1u) << "signalled in the KTHREAD";
  // First esp = (TLS area & ~15) - 16; the start routine sees its argument and the return sentinel below it.
  EXPECT_EQ(Read(record), ((thread->tls_area & ~15u) - 16) - 8);
  EXPECT_EQ(Read(record + 4), thread->kpcr) << "fs base";
  EXPECT_EQ(Read(record + 8), thread->kthread) << "KeGetCurrentThread";
  EXPECT_TRUE(LeavesList(thread.get())) << "a finished thread leaves the list";
}

TEST(ThreadLifecycle, SystemRoutineGetsStartRoutineAndContext) {
  // A system routine that returns its first argument shows that it got the
  // start routine first (and the context second).
  kernel::ThreadRef thread =
      kernel::CreateGuestThread(0, 0, Guest().return_argument, 0x11112222, 0x33334444, false);
  const uint32_t handle = kernel::CreateHandle(thread);
  ASSERT_TRUE(kernel::StartThread(thread));
  EXPECT_EQ(WaitHandle(handle), 0u);
  // Had the two arguments been swapped, the status would be 0x33334444.
  EXPECT_EQ(thread->exit_status, 0x11112222u);
}

TEST(ThreadLifecycle, TerminateEndsTheThreadWithItsStatus) {
  kernel::ThreadRef thread = kernel::CreateGuestThread(0, 0, 0, Guest().terminate, 0x1234, false);
  const uint32_t handle = kernel::CreateHandle(thread);
  ASSERT_TRUE(kernel::StartThread(thread));
  EXPECT_EQ(WaitHandle(handle), 0u);
  EXPECT_EQ(thread->exit_status, 0x1234u);
  EXPECT_TRUE(LeavesList(thread.get()));
}

TEST(ThreadExports, CreateSuspendedRunsAfterResume) {
  OnKernelThread([](X86Context& ctx) {
    // One block serves for everything: the handle at +0, the thread id at +4, the previous suspend
    // count at +8 and the routine's record at +64.
    const uint32_t block = GuestBlock(128);
    const uint32_t record = block + 64;
    ASSERT_EQ(CallExport(ctx, kPsCreateSystemThreadEx, 44, block, 0, 0, 0, block + 4, Guest().report, record, 1, 0, 0),
              0u);
    // The cast is unchecked; it is valid because the handle was just made by a thread creation.
    const kernel::ThreadRef thread = std::static_pointer_cast<kernel::Thread>(kernel::LookupHandle(Read(block)));
    ASSERT_TRUE(thread);
    EXPECT_EQ(Read(block + 4), thread->thread_id);
    EXPECT_TRUE(Listed(thread.get()));
    // Gives a thread that wrongly started at once time to write its record, so the check below can
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Read(record), 0u) << "no guest code before the resume";
    EXPECT_EQ(CallExport(ctx, kNtResumeThread, 12, Read(block), block + 8), 0u);
    // The count before the call: going from 1 to 0 is what lets the thread run.
    EXPECT_EQ(Read(block + 8), 1u);
    EXPECT_EQ(WaitHandle(Read(block)), 0u);
    EXPECT_NE(Read(record), 0u);
  });
}

// Threads that end and whose handle is closed give their stacks back: far
// more of them than the stack region holds at once are made one after the
// other, and a KTHREAD the game kept still reads and waits as an ended thread.
TEST(ThreadExports, EndedAndClosedThreadsGiveTheirStacksBack) {
  OnKernelThread([](X86Context& ctx) {
    // Both baselines are taken before the first creation, so the checks at the end compare against
    // whatever earlier tests left behind.
    const size_t listed = kernel::ListThreads().size();
    const uint64_t stacks = kernel::KernelStackBytesInUse();
    // In batches, so that thread starts overlap; far below the region's size.
    constexpr uint32_t kBatch = 50;
    const uint32_t handles = GuestBlock(4 * kBatch), ids = GuestBlock(4 * kBatch), record = GuestBlock(64);
    uint32_t kept_kthread = 0, kept_id = 0;
    // 100 batches of 50 threads. At 0x10000 bytes a stack, 5000 of them would need over 300 MiB
    // together, while one batch needs little more than 3 MiB.
    for (int cycle = 0; cycle < 5000; cycle += kBatch) {
      for (uint32_t i = 0; i < kBatch; ++i)
        ASSERT_EQ(CallExport(ctx, kPsCreateSystemThreadEx, 44, handles + 4 * i, 0, 0, 0, ids + 4 * i, Guest().report,
                             record, 0, 0, 0),
                  0u)
            << "cycle " << cycle + i;
      for (uint32_t i = 0; i < kBatch; ++i) ASSERT_EQ(WaitHandle(Read(handles + 4 * i)), 0u) << "cycle " << cycle + i;
      // The KTHREAD address has to be taken while the handle is still open, since the lookup goes
      // through it. From the close on, only this bare guest address is left, as in a game that
      // kept the pointer.
      if (cycle == 0) {
        kept_kthread = kernel::LookupHandle(Read(handles))->guest_address;
        kept_id = Read(ids);
      }
      for (uint32_t i = 0; i < kBatch; ++i) ASSERT_EQ(CallExport(ctx, kNtClose, 8, Read(handles + 4 * i)), 0u);
    }
    // The last thread lets go of itself just after it signalled.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kernel::KernelStackBytesInUse() != stacks && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kernel::KernelStackBytesInUse(), stacks);
    EXPECT_EQ(kernel::ListThreads().size(), listed);
    EXPECT_EQ(Read(kept_kthread + 0x12C), kept_id);
    // Used as a time-out of zero, so a KTHREAD that no longer reads as signalled fails the check
    // at once instead of hanging the test.
    const uint32_t no_time = GuestBlock(8);
    EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, kept_kthread, 0, 0, 0, no_time), 0u);
  });
}

TEST(ThreadExports, CreateWithoutOutPointersStillRuns) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t record = GuestBlock(64);
    // Both out pointers are null, so there is no handle to wait on. The test polls the record's
    // third word instead, where the routine stores its KTHREAD address.
    ASSERT_EQ(CallExport(ctx, kPsCreateSystemThread, 24, 0, 0, Guest().report, record, 0), 0u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Read(record + 8) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(Read(record + 8), 0u);
  });
}

TEST(ThreadExports, SelfSuspensionBlocksUntilResumed) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(128);
    const uint32_t record = block + 64;
    // A marker is needed because the count written here later is 0, which could not be told from a
    // word never written.
    Write(record + 4, 0xAAAA);
    ASSERT_EQ(CallExport(ctx, kPsCreateSystemThread, 24, block, 0, Guest().suspend_self, record, 0), 0u);
    const auto thread = std::static_pointer_cast<kernel::Thread>(kernel::LookupHandle(Read(block)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count rises when the thread suspends itself; the sleep after the loop then gives a
    // suspension that fails to block time to show itself in the record.
    while (thread->suspend_count.load() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Read(record), 0u) << "blocked inside NtSuspendThread";
    EXPECT_EQ(Read(record + 4), 0xAAAAu) << "the count is written only when it runs again";
    EXPECT_EQ(CallExport(ctx, kKeResumeThread, 8, thread->kthread), 1u);
    EXPECT_EQ(WaitHandle(Read(block)), 0u);
    EXPECT_EQ(Read(record), 1u);
    EXPECT_EQ(Read(record + 4), 0u);
    // Resuming a thread that is not suspended answers 0 and must not take the count below zero,
    // which would swallow a later suspension.
    EXPECT_EQ(CallExport(ctx, kKeResumeThread, 8, thread->kthread), 0u) << "count 0: nothing changes";
    EXPECT_EQ(CallExport(ctx, kKeAlertResumeThread, 8, thread->kthread), 0u);
    EXPECT_EQ(thread->suspend_count.load(), 0);
  });
}

TEST(ThreadExports, SuspendCountsAndWrongKinds) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(64);
    kernel::ThreadRef thread = kernel::CreateGuestThread(0, 0, 0, Guest().report, GuestBlock(64), false);
    const uint32_t handle = kernel::CreateHandle(thread);
    // The Nt calls return a status and write the previous count through the pointer, while the Ke
    // calls return that count directly. The count here goes 0, 1, 2 and back to 1, so the answers
    // are 0, 1 and 2. The thread is never started, so nothing else changes it.
    EXPECT_EQ(CallExport(ctx, kNtSuspendThread, 12, handle, block), 0u);
    EXPECT_EQ(Read(block), 0u);
    EXPECT_EQ(CallExport(ctx, kKeSuspendThread, 8, thread->kthread), 1u);
    EXPECT_EQ(CallExport(ctx, kNtResumeThread, 12, handle, block), 0u);
    EXPECT_EQ(Read(block), 2u);
    EXPECT_EQ(thread->suspend_count.load(), 1);

    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, block + 4, 0, 0, 0), 0u);
    EXPECT_EQ(CallExport(ctx, kNtResumeThread, 12, Read(block + 4), block), 0xC0000008u) << "an event is no thread";
    EXPECT_EQ(CallExport(ctx, kNtSuspendThread, 12, Read(block + 4), 0), 0xC0000008u);
    EXPECT_EQ(CallExport(ctx, kNtQueueApcThread, 24, Read(block + 4), 1, 2, 3, 4), 0xC0000008u);
    EXPECT_EQ(CallExport(ctx, kKeSuspendThread, 8, block + 64), 0u);
  });
}

TEST(ThreadExports, ApcsWaitForAnAlertableWait) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(128);
    const uint32_t record = block + 64;
    const uint32_t apc_record = GuestBlock(64);
    // The routine takes its delay from this 64-bit field. Ten seconds is long enough that an early
    // end can only come from the APC.
    Write64(record + 8, Milliseconds(10000));
    // Created suspended so that the APC is queued before the routine reaches its delay; otherwise
    // the two would race.
    ASSERT_EQ(CallExport(ctx, kPsCreateSystemThreadEx, 44, block, 0, 0, 0, 0, Guest().alertable_delay, record, 1, 0, 0),
              0u);
    EXPECT_EQ(CallExport(ctx, kNtQueueApcThread, 24, Read(block), Guest().record_apc, apc_record, 5, 6), 0u);
    CallExport(ctx, kNtResumeThread, 12, Read(block), 0);
    EXPECT_EQ(WaitHandle(Read(block)), 0u);
    // 0xC0 is STATUS_USER_APC; a delay that ran its full time would give 0.
    EXPECT_EQ(Read(record), 0xC0u) << "the alertable delay delivered the APC and ended early";
    EXPECT_EQ(Read(apc_record), 1u);
    EXPECT_EQ(Read(apc_record + 4), 5u);
  });
}

TEST(ThreadExports, CurrentThreadAndPriorities) {
  OnKernelThread([](X86Context& ctx) {
    const kernel::Thread* self = kernel::CurrentThread();
    EXPECT_EQ(CallExport(ctx, kKeGetCurrentThread, 4), Read(self->kpcr + 0x28));
    EXPECT_EQ(CallExport(ctx, kKeSetPriorityThread, 12, self->kthread, 9), 0u);
    // Setting the priority also moves the base priority, and each setter answers with the value it
    // replaced: 0, then 9.
    EXPECT_EQ(CallExport(ctx, kKeQueryBasePriorityThread, 8, self->kthread), 9u);
    EXPECT_EQ(CallExport(ctx, kKeSetBasePriorityThread, 12, self->kthread, 3), 9u);
    EXPECT_EQ(CallExport(ctx, kKeQueryBasePriorityThread, 8, self->kthread), 3u);
    const uint32_t event = GuestBlock(16);
    EXPECT_EQ(CallExport(ctx, kKeSetPriorityThread, 12, event, 9), 0u) << "not a thread";
  });
}

TEST(ThreadExports, HostThreadsAreNotListed) {
  // The thread that runs these test bodies has a kernel thread object but stays out of the list.
  OnKernelThread([](X86Context&) { EXPECT_FALSE(Listed(kernel::CurrentThread())); });
}

// A thread that cannot get its stack is refused: a status, no handle written,
// nothing listed.
TEST(ThreadExports, CreationThatCannotGetAStackFailsCleanly) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(64);
    // Markers, so that a handle or an id written by the failing call would show.
    Write(block, 0xAAAA);
    Write(block + 4, 0xBBBB);
    // Only the id is wanted: ids grow, so a thread left over from the failed call would show up in
    // the list with a higher one.
    const uint32_t last_id = kernel::CreateGuestThread(0, 0, 0, 0, 0, false)->thread_id;
    // The third argument is the stack size: 0x20000000 is 512 MiB, answered with
    // STATUS_INSUFFICIENT_RESOURCES.
    EXPECT_EQ(CallExport(ctx, kPsCreateSystemThreadEx, 44, block, 0, 0x20000000, 0, block + 4, Guest().report,
                         GuestBlock(64), 0, 0, 0),
              0xC000009Au);
    EXPECT_EQ(Read(block), 0xAAAAu);
    EXPECT_EQ(Read(block + 4), 0xBBBBu);
    for (const kernel::ThreadRef& thread : kernel::ListThreads()) EXPECT_LE(thread->thread_id, last_id);
    // Bad out pointers are refused before anything is made.
    EXPECT_EQ(CallExport(ctx, kPsCreateSystemThread, 24, 0x20000000, 0, Guest().report, 0, 0), 0xC0000005u);
  });
}

}  // namespace
