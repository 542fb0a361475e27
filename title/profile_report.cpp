/*
 * Condenses raw samples into a choice of threads and a printable report, keeping no state between
 * calls. ChooseHotThreads ranks threads by their non-waiting samples; ProfileReportLines merges
 * samples by thread and name and turns counts into shares of the rounds given by ReportRounds.
 */
#include "title/profile_report.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace {

std::string GuestName(uint64_t key) {
  char name[16];
  std::snprintf(name, sizeof name, "sub_%08X", unsigned(key));
  return name;
}

}  // namespace

std::vector<uint32_t> ChooseHotThreads(const ProfileSamples& samples, const SampleNamer& name_of) {
  std::map<uint32_t, uint64_t> busy;
  for (const auto& [at, count] : samples) {
    // Guest functions count as work without a name lookup; the waiting test is for host names.
    if (!IsGuestSampleKey(at.second)) {
      const std::string name = name_of(at.second);
      if (name.find("Wait") != std::string::npos || name.find("Delay") != std::string::npos ||
          name.find("GetMessage") != std::string::npos)
        continue;
    }
    busy[at.first] += count;
  }
  // The count comes first in the pair so that sorting ranks by it; equal counts put the higher
  // thread id first.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (const auto& [thread, count] : busy) order.emplace_back(count, thread);
  std::sort(order.begin(), order.end(), std::greater<>());
  std::vector<uint32_t> hot;
  for (size_t i = 0; i < order.size() && i < 4; ++i) hot.push_back(order[i].second);
  return hot;
}

// Rounds count from 0 and round 25 is the first kept: a last round of 124 gives 100 rounds, so 50
// samples show as 50.0%.
uint32_t ReportRounds(uint32_t last_round) { return last_round < 26 ? 1 : last_round - 24; }

std::vector<std::string> ProfileReportLines(const ProfileSamples& samples, uint32_t last_round,
                                            const SampleNamer& name_of) {
  // Keyed by name, so host addresses within one function add up to a single entry.
  std::map<std::pair<uint32_t, std::string>, uint64_t> sums;
  for (const auto& [at, count] : samples)
    sums[{at.first, IsGuestSampleKey(at.second) ? GuestName(at.second) : name_of(at.second)}] += count;
  std::vector<std::tuple<uint64_t, uint32_t, std::string>> entries;
  for (const auto& [at, count] : sums) entries.emplace_back(count, at.first, at.second);
  std::sort(entries.begin(), entries.end(), std::greater<>());
  const uint32_t rounds = ReportRounds(last_round);
  std::vector<std::string> lines;
  char line[512];
  std::snprintf(line, sizeof line, "profile: %u rounds", rounds);
  lines.push_back(line);
  for (size_t i = 0; i < entries.size() && i < 45; ++i) {
    const auto& [count, thread, name] = entries[i];
    std::snprintf(line, sizeof line, "profile: %5.1f%% thread %lu %s", double(count) * 100 / rounds,
                  static_cast<unsigned long>(thread), name.c_str());
    lines.push_back(line);
  }
  return lines;
}
