/*
 * Picks the tail of a log: 2000 bytes start at 500, and text before the first line feed is then
 * dropped.
 */
#include "prepare/log_tail.h"

uint64_t CompileLogTailStart(uint64_t size) { return size > CompileLogTailBytes ? size - CompileLogTailBytes : 0; }

std::string TrimCompileLogTail(std::string_view bytes, bool starts_inside) {
  if (starts_inside) {
    const size_t line_feed = bytes.find('\n');
    if (line_feed != std::string_view::npos) bytes.remove_prefix(line_feed + 1);
  }
  return std::string(bytes);
}
