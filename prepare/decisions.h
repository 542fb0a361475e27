#pragma once
// The preparation's decisions, free of any file system: whether a built
// library is current, the build stamp's text, whether an object file is
// current, how many compilers run at once. The Windows side gathers the facts
// (file times, sizes, the stamp file's first line) and asks these.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// A file time that cannot be read counts as the smallest possible value.
inline constexpr int64_t UnreadableTime = std::numeric_limits<int64_t>::min();

// "<size> <write time> <sha1>": ties a library to the executable that loads it
// and to the XBE it was translated from.
std::string FormatBuildStamp(uint64_t executable_size, uint64_t executable_write_time, const std::string& xbe_sha1);

// The first line of a file read in text mode: CR LF reads as LF, the line ends
// at the first LF. No line when the file is empty.
std::optional<std::string> FirstTextLine(std::string_view bytes);

// A library built for the release the port was made from may ship without a
// stamp; other images than default.xbe have no release check at all.
bool IsKnownRelease(const std::string& xbe_file, const std::string& xbe_sha1, const std::string& known_sha1);

struct LibraryFacts {
  int64_t library_time = 0;     // the library exists; its last-write time
  int64_t executable_time = 0;  // the executable's last-write time
  bool known_release = false;
  bool stamp_file_opened = false;
  std::optional<std::string> stamp_line;  // the stamp file's first line, when one was read
  std::string stamp;                      // the stamp computed now
};

// Whether an existing library is up to date (a missing library never is).
bool IsLibraryCurrent(const LibraryFacts& facts);

// An object is current when it is strictly newer than its source and than the
// newest dependency (shared header, compiler, include tree). Unreadable times
// are UnreadableTime; an unreadable object time is never current.
bool IsObjectCurrent(int64_t object_time, int64_t newest_dependency_time, int64_t source_time);

// One compiler per 512 MiB of free memory and per logical processor, at least
// one and at most 64 (one wait call covers them all).
uint32_t ComputeCompileLimit(uint64_t available_memory, uint32_t processors);
