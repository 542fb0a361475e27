#pragma once
// Deferred procedure calls: run one at a time, in queue order, on the "dpc"
// thread.
#include <cstdint>

#include "runtime/x86.h"

namespace kernel {

// KDPC field offsets.
constexpr uint32_t kDpcInserted = 2;
constexpr uint32_t kDpcDeferredRoutine = 12;
constexpr uint32_t kDpcDeferredContext = 16;
constexpr uint32_t kDpcSystemArgument1 = 20;
constexpr uint32_t kDpcSystemArgument2 = 24;
constexpr uint32_t kDpcSize = 28;

// Queues a DPC (whatever its Inserted byte says) and starts the "dpc" thread
// on first use.
void QueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// The body of the "dpc" thread; never returns.
[[noreturn]] void RunDpcs(X86Context& ctx);

}  // namespace kernel
