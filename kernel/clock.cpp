/*
 * Keeps three time values in guest memory current: a millisecond tick count, and interrupt and
 * system time in 100 ns units. StartClock fixes the origins, writes all three once and detaches a
 * thread that repeats the write about every millisecond. Each refresh reads the host clocks
 * afresh, so a late wake-up delays an update but adds no drift.
 */
#include "kernel/clock.h"

#include <chrono>
#include <thread>

#include "kernel/memory.h"

namespace kernel {

namespace {

// Plain 32-bit stores, kept in program order (x86 keeps store order too).
void Store32(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(GuestBase + address) = value;
}

}  // namespace

uint64_t SteadyNanoseconds();
uint64_t InterruptTimeOrigin();
int64_t HostSystemTime();
void WriteSystemTime(uint32_t address, uint64_t value);

namespace {

void RefreshTimeExports(uint32_t tick_count, uint32_t interrupt_time, uint32_t system_time, uint64_t t0) {
  // Cut to 32 bits, the count wraps after about 49.7 days.
  Store32(tick_count, uint32_t((SteadyNanoseconds() - t0) / 1000000));
  WriteSystemTime(interrupt_time, (SteadyNanoseconds() - InterruptTimeOrigin()) / 100);
  WriteSystemTime(system_time, uint64_t(HostSystemTime()));
}

}  // namespace

uint64_t SteadyNanoseconds() {
  using namespace std::chrono;
  return uint64_t(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t InterruptTimeOrigin() {
  static const uint64_t origin = SteadyNanoseconds();
  return origin;
}

int64_t HostSystemTime() {
  using namespace std::chrono;
  // 1601 to 1970 in 100 ns steps: 11,644,473,600 seconds times 10,000,000.
  constexpr int64_t kUnixEpochInNtTime = 116444736000000000;
  const auto since_1970 = duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(
      system_clock::now().time_since_epoch());
  return since_1970.count() + kUnixEpochInNtTime;
}

void WriteSystemTime(uint32_t address, uint64_t value) {
  const uint32_t high = uint32_t(value >> 32);
  // Keep this store order: a reader taking High1Time, the low word, then High2Time finds the high
  // words unequal if a carry lands in between, and can retry.
  Store32(address + 8, high);  // High2Time
  Store32(address + 0, uint32_t(value));
  Store32(address + 4, high);  // High1Time
}

void StartClock(uint32_t tick_count, uint32_t interrupt_time, uint32_t system_time) {
  InterruptTimeOrigin();  // captured here unless KeQueryInterruptTime came first
  const uint64_t t0 = SteadyNanoseconds();
  // Written before the thread exists, so the values are valid once StartClock returns.
  RefreshTimeExports(tick_count, interrupt_time, system_time, t0);
  std::thread(ClockThread, tick_count, interrupt_time, system_time, t0).detach();
}

void ClockThread(uint32_t tick_count, uint32_t interrupt_time, uint32_t system_time, uint64_t t0) {
  for (;;) {
    // The 1 ms timer resolution set at start-up makes this period about 1 ms.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    RefreshTimeExports(tick_count, interrupt_time, system_time, t0);
  }
}

}  // namespace kernel
