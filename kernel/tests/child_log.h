#pragma once
// Children of the test executable for the paths that end the process, with
// their log as plain "\n" lines (the log file is written in text mode).
#include <algorithm>
#include <string>

#include "tests/runtime/guest_environment.h"

namespace test {

inline ChildResult RunChildLog(const std::string& test_name, bool verbose = false) {
  ChildResult child = RunChild(test_name, verbose);
  child.log.erase(std::remove(child.log.begin(), child.log.end(), '\r'), child.log.end());
  return child;
}

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace test
