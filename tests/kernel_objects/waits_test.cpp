// Signal states and waits: wait-any and wait-all, time-outs, mutant
// ownership, semaphore limits and APCs, directly and through the exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "kernel/dispatcher.h"
#include "kernel/host_sync.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "tests/kernel_objects/environment.h"

namespace {

using namespace test;
using kernel::ObjectKind;
using kernel::ObjectRef;

// CallExport takes one of these numbers, then a size of four bytes per argument plus four (28 for
// the six arguments of kNtWaitForMultipleObjectsEx), then the arguments themselves.
enum : uint32_t {
  kKeInitializeEvent = 108,
  kKeReleaseSemaphore = 132,
  kKeWaitForSingleObject = 159,
  kNtCreateEvent = 189,
  kNtCreateMutant = 192,
  kNtCreateSemaphore = 193,
  kNtCreateTimer = 194,
  kNtPulseEvent = 205,
  kNtReleaseMutant = 221,
  kNtReleaseSemaphore = 222,
  kNtSignalAndWaitForSingleObjectEx = 230,
  kNtWaitForMultipleObjectsEx = 235,
};

// The meaning of state depends on the kind: set or not for an event, the count for a semaphore, 1
// for a mutant nobody owns. No handle is created, so the returned reference keeps the object
// alive.
ObjectRef MakeObject(ObjectKind kind, int32_t state, bool manual_reset = false, int32_t limit = 0) {
  auto object = std::make_shared<kernel::Object>(kind);
  object->signal_state = state;
  object->manual_reset = manual_reset;
  object->limit = limit;
  return object;
}

constexpr int64_t kNow = -1;  // a relative time-out of 100 ns: evaluate and give up

TEST(Waits, EmptyVectors) {
  // With no entry left to wait for, a wait-all is already complete. It must return at once,
  // because no time-out would end it.
  EXPECT_EQ(kernel::WaitForObjects({}, true, kernel::kNoTimeout, false), 0u);
  // A wait-any needs one available entry and an empty vector can never supply it, so this call
  // needs a finite time-out.
  EXPECT_EQ(kernel::WaitForObjects({}, false, Milliseconds(5), false), kernel::kStatusTimeout);
}

TEST(Waits, ZeroAndPastTimeoutsEvaluateOnce) {
  const ObjectRef unsignalled = MakeObject(ObjectKind::Event, 0);
  // Ten million units of 100 ns put this absolute time one second before now.
  const int64_t past = kernel::HostSystemTime() - 10'000'000;
  // Positive values are absolute times, so 1 also lies far in the past, whereas the negative kNow
  // counts from the call.
  for (int64_t timeout : {int64_t(0), past, int64_t(1)})
    EXPECT_EQ(kernel::WaitForObjects({unsignalled}, false, timeout, false), kernel::kStatusTimeout) << timeout;
}

TEST(Waits, WaitAnyTakesTheFirstAvailableEntry) {
  const ObjectRef idle = MakeObject(ObjectKind::Event, 0);
  const ObjectRef synchronization = MakeObject(ObjectKind::Event, 1, false);
  // The result of a satisfied wait-any is the index of the entry taken, here 1 because entry 0 is
  // not set.
  EXPECT_EQ(kernel::WaitForObjects({idle, synchronization}, false, kNow, false), 1u);
  EXPECT_EQ(synchronization->signal_state, 0) << "a synchronization event is consumed";

  const ObjectRef notification = MakeObject(ObjectKind::Event, 1, true);
  // A skipped null entry still counts towards the index, so the third entry answers 2 and not 1.
  EXPECT_EQ(kernel::WaitForObjects({nullptr, idle, notification}, false, kNow, false), 2u) << "empty entries are skipped";
  EXPECT_EQ(notification->signal_state, 1) << "a notification event stays set";
}

TEST(Waits, WaitAllTakesEverythingOrNothing) {
  const ObjectRef semaphore = MakeObject(ObjectKind::Semaphore, 2, false, 5);
  const ObjectRef idle = MakeObject(ObjectKind::Event, 0);
  EXPECT_EQ(kernel::WaitForObjects({semaphore, idle}, true, kNow, false), kernel::kStatusTimeout);
  EXPECT_EQ(semaphore->signal_state, 2) << "nothing acquired when one entry is not available";
  // Both entries draw on the same count: 2 - 1 - 1 = 0. A check of each entry by itself would also
  // pass with a count of 1, so the full count of 2 matters here.
  EXPECT_EQ(kernel::WaitForObjects({semaphore, semaphore}, true, kNow, false), 0u);
  EXPECT_EQ(semaphore->signal_state, 0) << "an object listed twice is acquired twice";
  // The event is available, so only the null entry can hold this wait back. The time-out has to be
  // finite because nothing will ever fill that entry.
  EXPECT_EQ(kernel::WaitForObjects({MakeObject(ObjectKind::Event, 1), nullptr}, true, Milliseconds(5), false),
            kernel::kStatusTimeout)
      << "an empty entry keeps a wait-all from succeeding";
}

TEST(Waits, BlockedWaitWakesOnSignal) {
  const ObjectRef event = MakeObject(ObjectKind::Event, 0);
  std::thread signaller([&] {
    // The pause makes it likely that the main thread is already blocked. If the signal does come
    // first, the wait finds the event set and still returns 0, so the result does not depend on
    // timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kernel::SignalObject(*event);
  });
  EXPECT_EQ(kernel::WaitForObjects({event}, false, kernel::kNoTimeout, false), 0u);
  signaller.join();
}

TEST(Waits, MutantsCountRecursionAndRefuseOtherOwners) {
  // Ownership is recorded by the kthread of the running kernel thread. The first owner must be
  // such a thread, since two plain host threads would count as the same owner.
  OnKernelThread([](X86Context&) {
    const ObjectRef mutant = MakeObject(ObjectKind::Mutant, 1);
    EXPECT_EQ(kernel::WaitForObjects({mutant}, false, kNow, false), 0u);
    EXPECT_EQ(kernel::WaitForObjects({mutant}, false, kNow, false), 0u) << "the owner takes it again";
    EXPECT_EQ(mutant->owner, kernel::CurrentThread()->kthread);
    EXPECT_EQ(mutant->recursion_count, 2);

    // Another thread (a host thread, identity 1) neither gets nor releases it.
    std::thread([&] {
      EXPECT_EQ(kernel::WaitForObjects({mutant}, false, kNow, false), kernel::kStatusTimeout);
      uint32_t status;
      // The return value is the mutant's state, 0 while it is held, and says nothing about
      // success. The refusal shows only in status.
      EXPECT_EQ(kernel::ReleaseMutantObject(*mutant, status), 0);
      EXPECT_EQ(status, kernel::kStatusMutantNotOwned);
    }).join();
    EXPECT_EQ(mutant->recursion_count, 2);

    uint32_t status;
    // Two takes need two releases: this one lowers the recursion count from 2 to 1 and keeps the
    // owner, and the next one frees the mutant.
    kernel::ReleaseMutantObject(*mutant, status);
    EXPECT_EQ(mutant->signal_state, 0) << "still owned after one of two releases";
    kernel::ReleaseMutantObject(*mutant, status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(mutant->signal_state, 1);
    EXPECT_EQ(mutant->owner, 0u);
  });
}

TEST(Waits, HostThreadsShareOneOwnerIdentity) {
  const ObjectRef mutant = MakeObject(ObjectKind::Mutant, 1);
  EXPECT_EQ(kernel::WaitForObjects({mutant}, false, kNow, false), 0u);
  // The second host thread is treated as the owner taking the mutant again, so it does not block
  // and the recursion count becomes 2. A mutant therefore does not keep host threads apart from
  // each other.
  std::thread([&] { EXPECT_EQ(kernel::WaitForObjects({mutant}, false, kNow, false), 0u); }).join();
  EXPECT_EQ(mutant->owner, 1u);
  EXPECT_EQ(mutant->recursion_count, 2);
}

TEST(Waits, SemaphoreLimits) {
  struct Case {
    // previous is the expected return value and after the count left behind. In the first case 2 +
    // 1 would pass the limit of 2, so nothing is added; in the second 1 + 1 just reaches it and is
    // allowed.
    int32_t count, limit, release, previous, after;
    uint32_t status;
  } cases[] = {
      {2, 2, 1, 2, 2, kernel::kStatusSemaphoreLimitExceeded},
      {1, 2, 1, 1, 2, 0},
      {5, 0, 1000, 5, 1005, 0},  // limit 0: no limit
  };
  for (const Case& c : cases) {
    const ObjectRef semaphore = MakeObject(ObjectKind::Semaphore, c.count, false, c.limit);
    // The preset differs from each expected status, so a release that forgot to write its status,
    // even on success, would be caught.
    uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(kernel::ReleaseSemaphoreObject(*semaphore, c.release, status), c.previous);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(semaphore->signal_state, c.after);
  }
}

TEST(Waits, PulseAndResetLeaveTheDocumentedState) {
  const ObjectRef event = MakeObject(ObjectKind::Event, 0, true);
  // PulseObject and ResetObject return the state from before the call: 0 here, then 1 for the
  // reset, because the pulse leaves the event set.
  EXPECT_EQ(kernel::PulseObject(*event), 0);
  EXPECT_EQ(kernel::WaitForObjects({event}, false, kNow, false), 0u) << "still signalled after the pulse";
  EXPECT_EQ(kernel::ResetObject(*event), 1);
  EXPECT_EQ(kernel::WaitForObjects({event}, false, kNow, false), kernel::kStatusTimeout);
}

TEST(Waits, AlertableWaitsDeliverApcsOnlyWhenNothingIsAvailable) {
  OnKernelThread([](X86Context&) {
    kernel::Thread& self = *kernel::CurrentThread();
    const uint32_t record = GuestBlock(64);
    // The APC is queued before the first wait and stays pending through the next two, until a wait
    // that is both alertable and unsatisfied delivers it. The first word of record turns to 1 on
    // delivery and the next two receive the arguments 7 and 8.
    kernel::QueueApc(self, Guest().record_apc, record, 7, 8);
    const ObjectRef signalled = MakeObject(ObjectKind::Event, 1, true);
    EXPECT_EQ(kernel::WaitForObjects({signalled}, false, kernel::kNoTimeout, true), 0u);
    EXPECT_EQ(Read(record), 0u) << "a satisfied wait delivers nothing";
    EXPECT_EQ(kernel::WaitForObjects({MakeObject(ObjectKind::Event, 0)}, false, Milliseconds(5), false),
              kernel::kStatusTimeout)
        << "a wait that is not alertable ignores the APC";
    EXPECT_EQ(Read(record), 0u);
    // Nothing signals this event and there is no time-out, so only the pending APC can end the
    // wait.
    EXPECT_EQ(kernel::WaitForObjects({MakeObject(ObjectKind::Event, 0)}, false, kernel::kNoTimeout, true),
              kernel::kStatusUserApc);
    EXPECT_EQ(Read(record), 1u);
    EXPECT_EQ(Read(record + 4), 7u);
    EXPECT_EQ(Read(record + 8), 8u);
  });
}

TEST(Waits, AlertableWaitWakesForAnApcQueuedLater) {
  OnKernelThread([](X86Context&) {
    // The reference is fetched here because the queuer runs on another thread, where asking for
    // the current thread would not give this one.
    kernel::ThreadRef self = kernel::CurrentThreadRef();
    const uint32_t record = GuestBlock(64);
    std::thread queuer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kernel::QueueApc(*self, Guest().record_apc, record, 1, 2);
    });
    // An APC ends a wait-all as well. Should it be queued before the wait begins, it is simply
    // found pending, with the same result.
    EXPECT_EQ(kernel::WaitForObjects({MakeObject(ObjectKind::Event, 0)}, true, kernel::kNoTimeout, true),
              kernel::kStatusUserApc);
    EXPECT_EQ(Read(record), 1u);
    queuer.join();
  });
}

// An APC routine may leave by X86Resume, which runs no destructor of the
// kernel's frames on its way to the game's catch: the wait must hold no lock
// and no registration by then.
TEST(Waits, ApcLeavingByResumeLeavesNoLockOrWaiterBehind) {
  auto event = MakeObject(ObjectKind::Event, 0);
  const uint32_t handle = kernel::CreateHandle(event);
  kernel::ThreadRef thread = kernel::CreateGuestThread(0, 0, 0, Guest().wait_left_by_resume, handle, true);
  ASSERT_TRUE(thread);
  // The APC is queued before the thread is started and resumed, so it is already pending when the
  // guest routine reaches its wait.
  kernel::QueueApc(*thread, Guest().apc_to_continuation, 0, 0, 0);
  const uint32_t thread_handle = kernel::CreateHandle(thread);
  ASSERT_TRUE(kernel::StartThread(thread));
  kernel::ResumeGuestThread(*thread);
  // Waiting on the thread object holds the checks back until the thread has ended. The limit of
  // ten seconds turns a stuck thread into a failure instead of a hang.
  ASSERT_EQ(kernel::WaitForObjects({kernel::LookupHandle(thread_handle)}, false, Milliseconds(10000), false), 0u);
  EXPECT_EQ(thread->exit_status, 1u) << "the game's catch received the resume";
  // A lock left behind by the ended thread would block a plain lock call for ever; trying it
  // reports the problem instead. The waiter list is then read with this lock held.
  std::unique_lock<kernel::HostMutex> dispatcher(kernel::DispatcherLock(), std::try_to_lock);
  EXPECT_TRUE(dispatcher.owns_lock());
  EXPECT_TRUE(event->waiters.empty());
  // The dispatcher lock is given up before the thread's own mutex is tried, so the test never
  // holds both.
  dispatcher.unlock();
  std::unique_lock<std::mutex> own(thread->mutex, std::try_to_lock);
  EXPECT_TRUE(own.owns_lock());
}

TEST(WaitExports, CreateSemaphoreChecksItsCounts) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t out = GuestBlock(16);
    struct Case {
      // The maximum must be above zero and the initial count between 0 and the maximum. The valid
      // pair comes last so that the handle read from out after the loop belongs to it.
      int32_t initial, maximum;
      uint32_t status;
    } cases[] = {{0, 0, 0xC000000D}, {2, 1, 0xC000000D}, {-1, 1, 0xC000000D}, {0, 1, 0}};
    for (const Case& c : cases)
      EXPECT_EQ(CallExport(ctx, kNtCreateSemaphore, 20, out, 0, c.initial, c.maximum), c.status)
          << c.initial << "/" << c.maximum;
    const ObjectRef semaphore = kernel::LookupHandle(Read(out));
    ASSERT_TRUE(semaphore);
    EXPECT_EQ(Read(semaphore->guest_address + 16), 1u) << "Limit in the header block";
    // Sixteen bytes of header plus the four-byte limit at offset 16 make 20 bytes, or five words
    // of four bytes.
    EXPECT_EQ(kernel::GuestBase[semaphore->guest_address + 2], 5) << "Size in words";
  });
}

TEST(WaitExports, ReleasesReportStatusAndPreviousCounts) {
  OnKernelThread([](X86Context& ctx) {
    // The block holds the mutant handle at 0, its reported state at 4, the semaphore handle at 8
    // and its reported count at 12.
    const uint32_t out = GuestBlock(32);
    // A mutant owned by another thread: the current state is reported, nothing changes.
    std::thread([&] {
      // The final 1 makes the creating thread the owner at once. It runs on its own host thread so
      // that it has an identity different from the caller's.
      OnKernelThread([&](X86Context& other) { CallExport(other, kNtCreateMutant, 16, out, 0, 1); });
    }).join();
    // The filler tells a written 0 from a word left alone. A refused mutant release does write the
    // state, while a refused semaphore release leaves the filler in place.
    Write(out + 4, 0xAAAA);
    EXPECT_EQ(CallExport(ctx, kNtReleaseMutant, 12, Read(out), out + 4), 0xC0000046u);
    EXPECT_EQ(Read(out + 4), 0u);

    // A semaphore at its limit: the status, and the previous count is not written.
    ASSERT_EQ(CallExport(ctx, kNtCreateSemaphore, 20, out + 8, 0, 1, 1), 0u);
    Write(out + 12, 0xAAAA);
    EXPECT_EQ(CallExport(ctx, kNtReleaseSemaphore, 16, Read(out + 8), 1, out + 12), 0xC0000047u);
    EXPECT_EQ(Read(out + 12), 0xAAAAu);
    EXPECT_EQ(CallExport(ctx, kNtReleaseSemaphore, 16, Read(out), 1, out + 12), 0xC0000024u)
        << "a mutant is not a semaphore";

    // KeReleaseSemaphore beyond the limit answers the unchanged count.
    const uint32_t semaphore = GuestBlock(32);
    CallExport(ctx, 112, 16, semaphore, 2, 2);  // KeInitializeSemaphore
    // This export takes the address of the object's header, not a handle, and its answer carries
    // no status. Repeating it shows that the count does not creep up: a single release let through
    // would make the next answer 3.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(CallExport(ctx, kKeReleaseSemaphore, 20, semaphore, 0, 1, 0), 2u);
  });
}

TEST(WaitExports, MultipleHandleWaitWithAClosedHandleConsumesNothing) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(64);
    ASSERT_EQ(CallExport(ctx, kNtCreateSemaphore, 20, block, 0, 3, 3), 0u);
    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, block + 4, 0, 0, 1), 0u);
    // Closing the handle leaves its value in the block, so the array passed below has a valid
    // first entry and a stale second one.
    CallExport(ctx, 187, 8, Read(block + 4));  // NtClose
    Write64(block + 16, Milliseconds(1000));
    // The handles have to be resolved before anything is acquired: the semaphore in front is
    // available, yet its count must still be 3 after the failure.
    EXPECT_EQ(CallExport(ctx, kNtWaitForMultipleObjectsEx, 28, 2, block, 0, 0, 0, block + 16), 0xC0000008u);
    EXPECT_EQ(kernel::LookupHandle(Read(block))->signal_state, 3);
    // With a length of 1 the stale entry is not looked at, and the same semaphore goes from 3 to
    // 2.
    EXPECT_EQ(CallExport(ctx, kNtWaitForMultipleObjectsEx, 28, 1, block, 0, 0, 0, block + 16), 0u);
    EXPECT_EQ(kernel::LookupHandle(Read(block))->signal_state, 2);
  });
}

TEST(WaitExports, SignalAndWait) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(64);
    ASSERT_EQ(CallExport(ctx, kNtCreateTimer, 16, block, 0, 0), 0u);
    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, block + 4, 0, 1, 0), 0u);
    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, block + 8, 0, 0, 0), 0u);
    // The event to wait on is not set and the null time-out pointer means no limit, so the call
    // could not return if the wait had begun.
    EXPECT_EQ(CallExport(ctx, kNtSignalAndWaitForSingleObjectEx, 24, Read(block), Read(block + 8), 0, 0, 0),
              0xC0000024u)
        << "a timer cannot be signalled, and the wait is not started";
    // Signalling the event satisfies a wait on that same event.
    EXPECT_EQ(CallExport(ctx, kNtSignalAndWaitForSingleObjectEx, 24, Read(block + 4), Read(block + 4), 0, 0, 0), 0u);
    EXPECT_EQ(kernel::LookupHandle(Read(block + 4))->signal_state, 0) << "taken by the wait";
  });
}

TEST(WaitExports, PulseAndNullHeaders) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(64);
    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, block, 0, 0, 0), 0u);
    EXPECT_EQ(CallExport(ctx, kNtPulseEvent, 12, Read(block), block + 4), 0u);
    EXPECT_EQ(Read(block + 4), 0u);
    EXPECT_EQ(kernel::LookupHandle(Read(block))->signal_state, 1) << "a pulse leaves the event signalled";
    Write64(block + 8, Milliseconds(5));
    // A header address of 0 is treated as an entry that never becomes available, so the call runs
    // into its time-out instead of faulting.
    EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, 0, 0, 0, 0, block + 8), 0x102u);
  });
}

TEST(BadInput, WaitsAnswerWithAStatus) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(64);
    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, block, 0, 0, 1), 0u);
    const uint32_t unmapped = 0x20000000;
    // Unreadable guest pointers, here the time-out and below the handle array, come back as an
    // access violation status and must not bring down the host.
    EXPECT_EQ(CallExport(ctx, kKeWaitForSingleObject, 24, block, 0, 0, 0, unmapped), 0xC0000005u);
    EXPECT_EQ(CallExport(ctx, kNtWaitForMultipleObjectsEx, 28, 2, unmapped, 1, 0, 0, 0), 0xC0000005u);
    EXPECT_EQ(CallExport(ctx, 233, 16, 0xBAD0, 0, 0), 0xC0000008u);  // NtWaitForSingleObject
    // A wild header is an empty entry: skipped by wait-any, fatal to wait-all.
    Write(block + 16, unmapped);
    // The Ke waits take header addresses, so the event is listed by its guest address. It is a
    // notification event and stays set, which leaves the wild entry as the only reason for the
    // second wait to time out.
    Write(block + 20, kernel::LookupHandle(Read(block))->guest_address);
    Write64(block + 24, Milliseconds(5));
    EXPECT_EQ(CallExport(ctx, 158, 36, 2, block + 16, 1, 0, 0, 0, 0, 0), 1u);  // KeWaitForMultipleObjects, any
    EXPECT_EQ(CallExport(ctx, 158, 36, 2, block + 16, 0, 0, 0, 0, block + 24, 0), 0x102u);
  });
}

}  // namespace

// Signalling a signalled object again (every file transfer does) changes
// nothing, but a reset, a satisfied wait or a guest header bound in between
// is still seen by the next signal.
TEST(Waits, SignallingAgainSeesResetsWaitsAndHeaders) {
  const ObjectRef notification = MakeObject(ObjectKind::Event, 0, true);
  // SignalObject returns the state before the call, which is how this test sees whether a reset or
  // a satisfied wait was noticed.
  EXPECT_EQ(kernel::SignalObject(*notification), 0);
  EXPECT_EQ(kernel::SignalObject(*notification), 1);
  kernel::ResetObject(*notification);
  EXPECT_EQ(kernel::SignalObject(*notification), 0) << "the reset in between";

  const uint32_t header = GuestBlock(16);
  kernel::RegisterObjectAddress(notification, header);
  // Clearing the word after binding means the 1 read below can only come from the next signal. If
  // signalling an already set object returned early without writing the header, the word would
  // stay 0.
  Write(header + kernel::kHeaderSignalState, 0);
  EXPECT_EQ(kernel::SignalObject(*notification), 1);
  EXPECT_EQ(Read(header + kernel::kHeaderSignalState), 1u) << "the header bound in between mirrors the state";
  kernel::UnbindObjectAddress(header);

  const ObjectRef synchronization = MakeObject(ObjectKind::Event, 0, false);
  kernel::SignalObject(*synchronization);
  // An event does not count signals: two in a row satisfy a single wait, after which the state is
  // 0.
  kernel::SignalObject(*synchronization);
  EXPECT_EQ(kernel::WaitForObjects({synchronization}, false, kNow, false), 0u);
  EXPECT_EQ(synchronization->signal_state, 0) << "the wait took it";
  EXPECT_EQ(kernel::SignalObject(*synchronization), 0);
  EXPECT_EQ(kernel::WaitForObjects({synchronization}, false, kNow, false), 0u) << "signalled again after the wait";
}

// The lock of the handle table and of each file: threads that contend for it
// (some holding it across a yield, so that others go to sleep on it) each get
// it alone, and every release that leaves a sleeper wakes one.
TEST(HostLock, ContendingThreadsEachHoldItAlone) {
  kernel::HostLock lock;
  // Both are plain integers on purpose: only the lock protects them, so a failure to exclude shows
  // as inside reaching 2 or as lost increments. overlapped is atomic because it would be written
  // by several threads in just that case.
  int inside = 0, counter = 0;
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kRounds = 20000;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<kernel::HostLock> held(lock);
        if (++inside != 1) overlapped = true;
        ++counter;
        // Yielding while the lock is held, 79 times per thread (rounds 0, 256, up to 19968), gives
        // the others time to run into it.
        if (i % 256 == 0) std::this_thread::yield();
        --inside;
      }
    });
  }
  // The plain integers may be read only after every thread has been joined. The full count is then
  // 4 * 20000 = 80000.
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kThreads * kRounds);
  // The lock must be free once all threads are done. It is not recursive: the same thread is
  // refused a second time while it holds it.
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock()) << "held";
  lock.unlock();
}
