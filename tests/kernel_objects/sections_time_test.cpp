// Critical sections under contention, the IRQL bookkeeping and the time
// exports.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kernel/clock.h"
#include "kernel/dispatcher.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "kernel/time_fields.h"
#include "tests/kernel_objects/environment.h"

namespace {

using namespace test;

enum : uint32_t {
  kKeDelayExecutionThread = 99,
  kKeGetCurrentIrql = 103,
  kKeQueryInterruptTime = 125,
  kKeQueryPerformanceCounter = 126,
  kKeQueryPerformanceFrequency = 127,
  kKeQuerySystemTime = 128,
  kKeRaiseIrqlToDpcLevel = 129,
  kKfRaiseIrql = 160,
  kKfLowerIrql = 161,
  kNtSetSystemTime = 228,
  kRtlEnterCriticalSection = 277,
  kRtlInitializeCriticalSection = 291,
  kRtlLeaveCriticalSection = 294,
  kRtlTimeFieldsToTime = 304,
  kRtlTimeToTimeFields = 305,
  kRtlTryEnterCriticalSection = 306,
};

// The counters behind the 16-byte event header at the start of a critical section. lock_count is
// -1 when the section is free and goes up by one for each entry and each waiting thread; owner is
// the KTHREAD address, or 0.
struct Section {
  int32_t lock_count, recursion_count;
  uint32_t owner;
};
Section Fields(uint32_t section) { return {int32_t(Read(section + 16)), int32_t(Read(section + 20)), Read(section + 24)}; }

TEST(CriticalSections, EnterAndLeaveCount) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t section = GuestBlock(32);
    const uint32_t me = kernel::CurrentThread()->kthread;
    CallExport(ctx, kRtlInitializeCriticalSection, 8, section);
    // Without contention lock_count stays one below recursion_count. Three entries give 2 and 3,
    // and the third leave brings back -1 and 0 and clears the owner.
    struct Step {
      uint32_t ordinal;
      Section after;
    } steps[] = {
        {kRtlEnterCriticalSection, {0, 1, me}},   {kRtlEnterCriticalSection, {1, 2, me}},
        {kRtlTryEnterCriticalSection, {2, 3, me}}, {kRtlLeaveCriticalSection, {1, 2, me}},
        {kRtlLeaveCriticalSection, {0, 1, me}},   {kRtlLeaveCriticalSection, {-1, 0, 0}},
    };
    for (const Step& s : steps) {
      CallExport(ctx, s.ordinal, 8, section);
      const Section f = Fields(section);
      EXPECT_EQ(f.lock_count, s.after.lock_count) << s.ordinal;
      EXPECT_EQ(f.recursion_count, s.after.recursion_count) << s.ordinal;
      EXPECT_EQ(f.owner, s.after.owner) << s.ordinal;
    }
  });
}

TEST(CriticalSections, ContentionBlocksOnTheEventAndHandsOver) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t section = GuestBlock(32);
    CallExport(ctx, kRtlInitializeCriticalSection, 8, section);
    CallExport(ctx, kRtlEnterCriticalSection, 8, section);
    uint32_t other_kthread = 0;
    // Holds the main thread back until the failed try has been checked, so that the lock count of
    // 0 seen there cannot be disturbed by a leave.
    std::promise<void> tried;
    std::thread contender([&] {
      OnKernelThread([&](X86Context& other) {
        other_kthread = kernel::CurrentThread()->kthread;
        EXPECT_EQ(CallExport(other, kRtlTryEnterCriticalSection, 8, section), 0u);
        EXPECT_EQ(Fields(section).lock_count, 0) << "a failed try changes nothing";
        tried.set_value();
        CallExport(other, kRtlEnterCriticalSection, 8, section);  // blocks until the owner leaves
        // Enter returns only after the hand-over, so the contender already owns the section, with
        // a recursion count of its own starting at 1.
        EXPECT_EQ(Fields(section).owner, other_kthread);
        EXPECT_EQ(Fields(section).recursion_count, 1);
        CallExport(other, kRtlLeaveCriticalSection, 8, section);
      });
    });
    tried.get_future().wait();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The contender raises the count from 0 to 1 as it begins to wait. The deadline turns a
    // missing waiter into a failed check instead of an endless loop.
    while (Fields(section).lock_count < 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Fields(section).lock_count, 1) << "the contender is counted while it waits";
    // The event header is at offset 0, so the section's address is also the event's. The reference
    // is kept for comparison after the section is initialised again.
    const kernel::ObjectRef event = kernel::BindDispatcherObject(section);
    CallExport(ctx, kRtlLeaveCriticalSection, 8, section);
    contender.join();
    // The owner's leave took the count from 1 to 0 and the contender's leave from 0 to -1.
    EXPECT_EQ(Fields(section).lock_count, -1);

    // Initialising the section again gives its next contention a new event.
    CallExport(ctx, kRtlInitializeCriticalSection, 8, section);
    EXPECT_NE(kernel::BindDispatcherObject(section), event);
  });
}

TEST(Irql, RaiseAndLowerInTheKpcr) {
  OnKernelThread([](X86Context& ctx) {
    // KfRaiseIrql and KfLowerIrql take the new level in ecx, so nothing but the return address is
    // popped. Raising returns the old level, here 0.
    ctx.ecx = 2;
    EXPECT_EQ(CallExport(ctx, kKfRaiseIrql, 4), 0u);
    EXPECT_EQ(CallExport(ctx, kKeGetCurrentIrql, 4), 2u);
    EXPECT_EQ(kernel::GuestBase[kernel::CurrentThread()->kpcr + 0x24], 2);
    ctx.ecx = 0;
    EXPECT_EQ(CallExport(ctx, kKfLowerIrql, 4), 0u);
    EXPECT_EQ(CallExport(ctx, kKeGetCurrentIrql, 4), 0u);
    // The first call raises from 0 to 2 and returns 0; the second finds the level already at 2 and
    // returns that.
    EXPECT_EQ(CallExport(ctx, kKeRaiseIrqlToDpcLevel, 4), 0u);
    EXPECT_EQ(CallExport(ctx, kKeRaiseIrqlToDpcLevel, 4), 2u);
  });
}

TEST(Time, CountersAndSystemTime) {
  OnKernelThread([](X86Context& ctx) {
    // The garbage in edx shows that the export sets the high half of its 64-bit result instead of
    // leaving it alone.
    ctx.edx = 0xFFFF;
    EXPECT_EQ(CallExport(ctx, kKeQueryPerformanceFrequency, 4), 3375000u);
    EXPECT_EQ(ctx.edx, 0u);
    auto counter = [&](uint32_t ordinal) {
      const uint32_t low = CallExport(ctx, ordinal, 4);
      // The high half must be taken from edx before another call replaces it.
      return uint64_t(ctx.edx) << 32 | low;
    };
    const uint64_t c0 = counter(kKeQueryPerformanceCounter), i0 = counter(kKeQueryInterruptTime);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t c1 = counter(kKeQueryPerformanceCounter), i1 = counter(kKeQueryInterruptTime);
    // The sleep lasts 20 ms but only half is demanded: 3375000 / 100 = 33750 ticks, and 100,000
    // units of 100 ns, are both 10 ms.
    EXPECT_GT(c1 - c0, 3375000u / 100) << "at least 10 ms of 3.375 MHz ticks";
    EXPECT_GT(i1 - i0, 100'000u) << "at least 10 ms of 100 ns units";

    const uint32_t block = GuestBlock(32);
    // The new time at block + 8 is 0, since the block is zeroed, and the previous time is written
    // to block. If the 0 took effect, the query that follows would fall far below `previous`.
    EXPECT_EQ(CallExport(ctx, kNtSetSystemTime, 12, block + 8, block), 0u);
    CallExport(ctx, kKeQuerySystemTime, 8, block + 16);
    const int64_t previous = int64_t(Read(block) | uint64_t(Read(block + 4)) << 32);
    const int64_t now = int64_t(Read(block + 16) | uint64_t(Read(block + 20)) << 32);
    EXPECT_GE(now, previous);
    // 10,000,000 units of 100 ns are one second.
    EXPECT_LT(now - previous, 10'000'000) << "the host clock was not changed";
    EXPECT_LT(std::llabs(now - kernel::HostSystemTime()), 10'000'000);
  });
}

// Times count 100 ns units from 1 January 1601. 1970 is 134774 days later: 134774 * 86400 *
// 10,000,000 = 116444736000000000. The last row is one millisecond earlier, so 10,000 less. The
// eighth field is the weekday, with Sunday as 0.
TEST(Time, TimeFieldConversions) {
  struct Case {
    kernel::TimeFields fields;
    int64_t time;
  } cases[] = {
      {{1601, 1, 1, 0, 0, 0, 0, 1}, 0},
      {{1970, 1, 1, 0, 0, 0, 0, 4}, 116444736000000000},
      {{2000, 2, 29, 12, 0, 0, 0, 2}, 125962992000000000},
      {{1969, 12, 31, 23, 59, 59, 999, 3}, 116444735999990000},
  };
  OnKernelThread([&](X86Context& ctx) {
    const uint32_t block = GuestBlock(64);
    for (const Case& c : cases) {
      memcpy(kernel::GuestBase + block, &c.fields, sizeof c.fields);
      EXPECT_EQ(CallExport(ctx, kRtlTimeFieldsToTime, 12, block, block + 32), 1u);
      EXPECT_EQ(int64_t(Read(block + 32) | uint64_t(Read(block + 36)) << 32), c.time) << c.fields.year;
      // Overwriting the input makes sure the comparison sees fields written by the conversion
      // back, including the weekday.
      memset(kernel::GuestBase + block, 0xEE, 16);
      EXPECT_EQ(CallExport(ctx, kRtlTimeToTimeFields, 12, block + 32, block), 0u);
      EXPECT_EQ(0, memcmp(kernel::GuestBase + block, &c.fields, 16)) << c.fields.year;
    }
  });
  // Out-of-range fields carry into the result.
  EXPECT_EQ(kernel::TimeFieldsToTime({1970, 13, 1, 0, 0, 0, 0, 0}), kernel::TimeFieldsToTime({1971, 1, 1, 0, 0, 0, 0, 0}));
  // Hour 25 is one day and one hour, so it must equal 01:00 on the next day.
  EXPECT_EQ(kernel::TimeFieldsToTime({1970, 1, 1, 25, 0, 0, 0, 0}), kernel::TimeFieldsToTime({1970, 1, 2, 1, 0, 0, 0, 0}));
}

TEST(Time, DelaysAndAlerts) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t block = GuestBlock(32);
    // A zero interval returns success without sleeping.
    Write64(block, 0);
    EXPECT_EQ(CallExport(ctx, kKeDelayExecutionThread, 16, 1, 0, block), 0u);
    Write64(block, Milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallExport(ctx, kKeDelayExecutionThread, 16, 1, 0, block), 0u);
    // The bound is a little under the 1 ms asked for, to allow for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(900));

    // A queued APC ends an alertable delay before it sleeps.
    const uint32_t record = GuestBlock(64);
    kernel::QueueApc(*kernel::CurrentThread(), Guest().record_apc, record, 1, 2);
    Write64(block, Milliseconds(100000));
    // 0xC0 is STATUS_USER_APC. The APC runs on this thread before the call returns, so its record
    // can be read at once; otherwise the delay would last 100 seconds.
    EXPECT_EQ(CallExport(ctx, kKeDelayExecutionThread, 16, 1, 1, block), 0xC0u);
    EXPECT_EQ(Read(record), 1u);
    // The APC has been delivered by now, so the unreadable interval pointer decides the result:
    // STATUS_ACCESS_VIOLATION.
    EXPECT_EQ(CallExport(ctx, kKeDelayExecutionThread, 16, 1, 1, 0x20000000), 0xC0000005u);
  });
}

}  // namespace
