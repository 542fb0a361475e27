/*
 * Formats each message into a 4096-byte buffer, cutting off longer text, and appends it with its
 * level to one list that tests read and clear.
 */
#include "gpu/tests/log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "gpu/guest_memory.h"
#include "host/log.h"

namespace logcapture {

std::vector<Line>& Lines() {
  static std::vector<Line> lines;
  return lines;
}

}  // namespace logcapture

void Log(int level, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  logcapture::Lines().push_back({level, buffer, gpu::guestHoldDepth != 0});
}
