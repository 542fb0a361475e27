#pragma once
// The text of this process's log so far, for tests that check log lines.
#include <fstream>
#include <sstream>
#include <string>

#include "host/log.h"
#include "tests/support/text_count.h"

inline std::string LogText() {
  FlushLog();
  std::ifstream in(GetLogPath(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
