#pragma once
// The sampling profiler's tables and what it concludes from them, apart from
// the threads and symbols it samples (title/profiler.cpp).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Samples by (thread id, key); a key below 2^32 is the guest address of a
// translated function, one of 2^32 or more a host address.
using ProfileSamples = std::map<std::pair<uint32_t, uint64_t>, uint32_t>;

// The name of a host address.
using SampleNamer = std::function<std::string(uint64_t)>;

inline bool IsGuestSampleKey(uint64_t key) { return key < (uint64_t(1) << 32); }

// The threads that worked in the first rounds of a period, busiest first (at
// most four): samples in functions named like waiting ("Wait", "Delay",
// "GetMessage") are idle and do not count.
std::vector<uint32_t> ChooseHotThreads(const ProfileSamples& samples, const SampleNamer& name_of);

// The rounds a report divides by: those sampled since the table was emptied
// at round 25, or 1 when the period ended before round 26.
uint32_t ReportRounds(uint32_t last_round);

// The report's lines: "%u rounds", then at most 45 "%5.1f%% thread %lu %s",
// by share, then thread id, then name (all descending).
std::vector<std::string> ProfileReportLines(const ProfileSamples& samples, uint32_t last_round,
                                            const SampleNamer& name_of);
