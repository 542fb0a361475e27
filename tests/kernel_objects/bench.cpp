// Signal-to-wake latency of a guest event between two kernel threads beside a
// Win32 event between two host threads, a guest thread's start beside a
// host thread's, and the calls that take the dispatch level (a timer's set
// and cancel, a poll of a timer, a raise and lower) beside a poll of an
// event, which takes no lock of theirs, in one run. Prints the numbers;
// asserts nothing.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kernel/dispatcher.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "tests/kernel_objects/environment.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kStarts = 200;
constexpr int kCalls = 200000;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Two kernel threads bounce two synchronization KEVENTs through KeSetEvent
// and KeWaitForSingleObject, the exports the game calls.
double GuestEventPingPong() {
  const uint32_t events = GuestBlock(64);
  Clock::duration elapsed{};
  OnKernelThread([&](X86Context& ctx) {
    CallExport(ctx, 108, 16, events, 1, 0);       // KeInitializeEvent
    CallExport(ctx, 108, 16, events + 16, 1, 0);
    std::thread partner([&] {
      OnKernelThread([&](X86Context& other) {
        for (int i = 0; i < kRoundTrips; ++i) {
          CallExport(other, 159, 24, events, 0, 0, 0, 0);  // KeWaitForSingleObject
          CallExport(other, 145, 16, events + 16, 0, 0);   // KeSetEvent
        }
      });
    });
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      CallExport(ctx, 145, 16, events, 0, 0);
      CallExport(ctx, 159, 24, events + 16, 0, 0, 0, 0);
    }
    elapsed = Clock::now() - start;
    partner.join();
  });
  return Microseconds(elapsed) / (2 * kRoundTrips);
}

double Win32EventPingPong() {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread partner([&] {
    for (int i = 0; i < kRoundTrips; ++i) {
      WaitForSingleObject(ping, INFINITE);
      SetEvent(pong);
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  const auto elapsed = Clock::now() - start;
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
  return Microseconds(elapsed) / (2 * kRoundTrips);
}

// Creation, start and completion of a guest thread that returns at once.
double GuestThreadStart() {
  const auto start = Clock::now();
  for (int i = 0; i < kStarts; ++i) {
    kernel::ThreadRef thread = kernel::CreateGuestThread(0, 0, 0, Guest().return_argument, i, false);
    kernel::ObjectRef object = thread;
    kernel::StartThread(thread);
    kernel::WaitForObjects({object}, false, kernel::kNoTimeout, false);
  }
  return Microseconds(Clock::now() - start) / kStarts;
}

DWORD WINAPI Nothing(void*) { return 0; }

double HostThreadStart() {
  const auto start = Clock::now();
  for (int i = 0; i < kStarts; ++i) {
    HANDLE thread = CreateThread(nullptr, 0x4000000, Nothing, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  return Microseconds(Clock::now() - start) / kStarts;
}

// Average microseconds of one `call` on a kernel thread, once `set_up` has
// run there.
template <typename SetUp, typename Call>
double PerCall(SetUp set_up, Call call) {
  Clock::duration elapsed{};
  OnKernelThread([&](X86Context& ctx) {
    set_up(ctx);
    call(ctx);  // the first arming and binding
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) call(ctx);
    elapsed = Clock::now() - start;
  });
  return Microseconds(elapsed) / kCalls;
}

// KeSetTimer for a minute later, then KeCancelTimer.
double SetAndCancel() {
  const uint32_t timer = GuestBlock(64);
  constexpr int64_t kMinute = -600'000'000;
  return PerCall([timer](X86Context& ctx) { CallExport(ctx, 113, 12, timer, 0); },  // KeInitializeTimerEx
                 [timer](X86Context& ctx) {
                   CallExport(ctx, 149, 20, timer, uint32_t(kMinute), uint32_t(uint64_t(kMinute) >> 32), 0);
                   CallExport(ctx, 97, 8, timer);
                 });
}

// KeWaitForSingleObject with a zero time-out on a timer or an event that is
// not signalled.
double Poll(bool timer) {
  const uint32_t object = GuestBlock(64), zero = GuestBlock(8);
  return PerCall(
      [=](X86Context& ctx) {
        if (timer)
          CallExport(ctx, 113, 12, object, 0);  // KeInitializeTimerEx
        else
          CallExport(ctx, 108, 16, object, 0, 0);  // KeInitializeEvent
      },
      [=](X86Context& ctx) { CallExport(ctx, 159, 24, object, 0, 0, 0, zero); });
}

// KeRaiseIrqlToDpcLevel, then KfLowerIrql back.
double RaiseAndLower() {
  return PerCall([](X86Context&) {},
                 [](X86Context& ctx) {
                   ctx.ecx = CallExport(ctx, 129, 4);
                   CallExport(ctx, 161, 4);
                 });
}

// A 16 ms periodic timer whose DPC records the system time of each expiry,
// for two seconds: its runs, and the longest time between two of them.
struct Pace {
  uint32_t runs;
  double longest_gap_ms;
};

Pace PeriodicPace() {
  Pace pace{};
  OnKernelThread([&](X86Context& ctx) {
    const uint32_t timer = GuestBlock(64), dpc = GuestBlock(32), record = GuestBlock(4096);
    CallExport(ctx, 113, 12, timer, 0);                          // KeInitializeTimerEx
    CallExport(ctx, 107, 16, dpc, Guest().record_dpc, record);  // KeInitializeDpc
    constexpr int64_t kPeriod = -160'000;
    CallExport(ctx, 150, 24, timer, uint32_t(kPeriod), uint32_t(uint64_t(kPeriod) >> 32), 16, dpc);  // KeSetTimerEx
    std::this_thread::sleep_for(std::chrono::seconds(2));
    CallExport(ctx, 97, 8, timer);  // KeCancelTimer
    pace.runs = kernel::ReadGuest32(record);
    // {count, then (KDPC, time low, time high) per run}, at most 340 runs.
    uint64_t previous = 0;
    for (uint32_t i = 0; i < pace.runs && i < 340; ++i) {
      const uint32_t at = record + 4 + 12 * i;
      const uint64_t time = kernel::ReadGuest32(at + 4) | uint64_t(kernel::ReadGuest32(at + 8)) << 32;
      if (previous) pace.longest_gap_ms = std::max(pace.longest_gap_ms, double(time - previous) / 10'000);
      previous = time;
    }
  });
  return pace;
}

}  // namespace

int main() {
  if (!SetUpGuest()) {
    std::fprintf(stderr, "bench: the guest could not be set up\n");
    return 1;
  }
  std::printf("signal-to-wake, guest KEVENT between kernel threads: %8.2f us\n", GuestEventPingPong());
  std::printf("signal-to-wake, Win32 event between host threads:    %8.2f us\n", Win32EventPingPong());
  std::printf("thread start to finish, guest thread:                %8.2f us\n", GuestThreadStart());
  std::printf("thread start to finish, host thread:                 %8.2f us\n", HostThreadStart());
  std::printf("zero time-out poll of an event (reference):          %8.3f us\n", Poll(false));
  std::printf("zero time-out poll of a timer:                       %8.3f us\n", Poll(true));
  std::printf("raise to DISPATCH_LEVEL and lower:                   %8.3f us\n", RaiseAndLower());
  std::printf("KeSetTimer and KeCancelTimer:                        %8.3f us\n", SetAndCancel());
  const Pace pace = PeriodicPace();
  std::printf("16 ms periodic timer, runs in 2 s (reference 125):     %8u\n", pace.runs);
  std::printf("16 ms periodic timer, longest gap (reference 16 ms):   %8.2f ms\n", pace.longest_gap_ms);
  return 0;
}
