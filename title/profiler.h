#pragma once
// The sampling profiler: started at boot when VARNIX_PROFILE is set, it logs
// every five seconds where the busiest threads spend their time, and dumps
// every thread's stack when a file "dump_stacks" appears in the logs folder.
#include <cstdint>
#include <string>

void StartProfiler();

// The name of a host code address: its symbol, else its module's file name,
// else "?".
std::string LookUpSampleSymbol(uint64_t address);
