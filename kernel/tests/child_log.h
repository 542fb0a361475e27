#pragma once
// Children of the test executable for the paths that end the process, with
// their log as plain "\n" lines (the log file is written in text mode).
#include <algorithm>
#include <string>

#include "tests/runtime/guest_environment.h"
#include "tests/support/text_count.h"

namespace test {

using ::Count;

inline ChildResult RunChildLog(const std::string& test_name, bool verbose = false) {
  ChildResult child = RunChild(test_name, verbose);
  child.log.erase(std::remove(child.log.begin(), child.log.end(), '\r'), child.log.end());
  return child;
}


}  // namespace test
