/*
 * Pure functions over facts gathered elsewhere, which decide whether libraries and objects can be
 * kept and how many compilers may run.
 */
#include "prepare/decisions.h"

#include <algorithm>

std::string FormatBuildStamp(uint64_t executable_size, uint64_t executable_write_time, const std::string& xbe_sha1) {
  return std::to_string(executable_size) + " " + std::to_string(executable_write_time) + " " + xbe_sha1;
}

std::optional<std::string> FirstTextLine(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n') break;
    // "abc\r\n" gives "abc"; a CR without an LF after it stays in the line.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') break;
    line += c;
  }
  return line;
}

bool IsKnownRelease(const std::string& xbe_file, const std::string& xbe_sha1, const std::string& known_sha1) {
  return xbe_file != "default.xbe" || xbe_sha1 == known_sha1;
}

bool IsLibraryCurrent(const LibraryFacts& facts) {
  if (!facts.stamp_file_opened) return facts.known_release && facts.library_time > facts.executable_time;
  // A stamp file that opens but is empty has no line, so its library is rebuilt.
  return facts.stamp_line.has_value() && *facts.stamp_line == facts.stamp;
}

bool IsObjectCurrent(int64_t object_time, int64_t newest_dependency_time, int64_t source_time) {
  if (object_time == UnreadableTime) return false;
  return object_time > newest_dependency_time && object_time > source_time;
}

uint32_t ComputeCompileLimit(uint64_t available_memory, uint32_t processors) {
  // Shifting by 29 divides by 512 MiB: 6 GiB free gives 12, which 8 processors cut to 8.
  const uint64_t by_memory = available_memory >> 29;
  uint64_t limit = std::min<uint64_t>(by_memory, processors);
  if (limit == 0) limit = 1;
  if (limit > 64) limit = 64;
  return uint32_t(limit);
}
