#pragma once
// The tests link this in place of the host's log, to see what the code logs.
#include <string>
#include <vector>

namespace logcapture {

struct Line {
  int level;
  std::string text;
  bool underHold = false;  // written while the thread held guest memory
};

std::vector<Line>& Lines();

}  // namespace logcapture
