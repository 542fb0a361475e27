#pragma once
// Kernel time: the interrupt-time origin, the host's NT system time and the
// clock thread that keeps KeTickCount, KeInterruptTime and KeSystemTime
// current in guest memory.
#include <cstdint>

namespace kernel {

// The steady clock in nanoseconds.
uint64_t SteadyNanoseconds();

// The one steady-clock instant (ns) from which interrupt time counts; captured
// at its first use, by the clock thread or KeQueryInterruptTime.
uint64_t InterruptTimeOrigin();

// The host's system time in NT units: 100 ns since 1601-01-01 UTC.
int64_t HostSystemTime();

// Writes a KSYSTEM_TIME {LowPart, High1Time, High2Time} at a guest address in
// the order that lets a guest reader detect a torn value.
void WriteSystemTime(uint32_t address, uint64_t value);

// Captures the interrupt-time origin, writes the three time exports once (so
// that the first read after boot is already right) and starts ClockThread.
void StartClock(uint32_t tick_count, uint32_t interrupt_time, uint32_t system_time);

// Runs forever: refreshes the three time exports about once a millisecond;
// KeTickCount counts from t0 (steady-clock ns).
[[noreturn]] void ClockThread(uint32_t tick_count, uint32_t interrupt_time, uint32_t system_time, uint64_t t0);

}  // namespace kernel
