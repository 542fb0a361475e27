// Whether a library is current, whether an object is current, the stamp and
// the compile limit: tables of cases.
#include <gtest/gtest.h>

#include "prepare/decisions.h"

namespace {

// The first 24 characters are the size, the time and their two spaces (4 + 1 + 18 + 1); the
// remaining 40 identify the XBE. The table cuts at 24 to change one side and keep the other.
const std::string Stamp = "4096 133500000000000000 0123456789abcdef0123456789abcdef01234567";

struct LibraryCase {
  const char* what;
  bool known;
  int64_t library_time;
  int64_t executable_time;
  bool stamp_opened;
  // Empty when no line could be read, which covers both a missing stamp file and an opened one
  // without content; stamp_opened tells the two apart.
  std::optional<std::string> stamp_line;
  bool current;
};

// Once a stamp file opens, its line alone decides, and it must match exactly: a known release with
// a newer library still fails on a wrong stamp. Release and file times count only without a stamp,
// and equal times are then not enough.
TEST(IsLibraryCurrent, Table) {
  const LibraryCase cases[] = {
      {"stamp equal", false, 10, 20, true, Stamp, true},
      {"stamp equal, library older than the executable", false, 10, 20, true, Stamp, true},
      {"stamp of an older executable", false, 30, 20, true, "4096 133400000000000000 " + Stamp.substr(24), false},
      {"stamp of another XBE", true, 30, 20, true, Stamp.substr(0, 24) + std::string(40, 'f'), false},
      {"stamp file empty", true, 30, 20, true, std::nullopt, false},
      {"stamp line longer", false, 30, 20, true, Stamp + " ", false},
      {"stamp line shorter", false, 30, 20, true, Stamp.substr(1), false},
      {"no stamp, known release, library newer", true, 30, 20, false, std::nullopt, true},
      {"no stamp, known release, same time", true, 20, 20, false, std::nullopt, false},
      {"no stamp, known release, library older", true, 10, 20, false, std::nullopt, false},
      {"no stamp, another release", false, 30, 20, false, std::nullopt, false},
  };
  for (const LibraryCase& c : cases) {
    LibraryFacts facts;
    facts.known_release = c.known;
    facts.library_time = c.library_time;
    facts.executable_time = c.executable_time;
    facts.stamp_file_opened = c.stamp_opened;
    facts.stamp_line = c.stamp_line;
    facts.stamp = Stamp;
    EXPECT_EQ(IsLibraryCurrent(facts), c.current) << c.what;
  }
}

TEST(IsKnownRelease, OnlyDefaultXbeIsChecked) {
  const std::string known(40, 'a');
  EXPECT_TRUE(IsKnownRelease("default.xbe", known, known));
  EXPECT_FALSE(IsKnownRelease("default.xbe", std::string(40, 'b'), known));
  // The same mismatching value that fails for default.xbe passes here, because other images are
  // not compared at all.
  EXPECT_TRUE(IsKnownRelease("attract.xbe", std::string(40, 'b'), known));
}

TEST(BuildStamp, FormatAndReadBack) {
  const std::string stamp = FormatBuildStamp(3983683, 133500000012345678ull, std::string(40, 'c'));
  EXPECT_EQ(stamp, "3983683 133500000012345678 " + std::string(40, 'c'));
  // Written in text mode on Windows: CR LF after the stamp.
  EXPECT_EQ(FirstTextLine(stamp + "\r\n"), stamp);
  EXPECT_EQ(FirstTextLine(stamp + "\n"), stamp);
  EXPECT_EQ(FirstTextLine(stamp), stamp);
  // A carriage return is dropped only as part of CR LF; alone at the end it stays in the line.
  EXPECT_EQ(FirstTextLine(stamp + "\r"), stamp + "\r");
  EXPECT_EQ(FirstTextLine("\r\n"), std::string());
  // No text at all gives no value, unlike the empty first line above.
  EXPECT_EQ(FirstTextLine(""), std::nullopt);
}

// A tie counts as stale, since equal times cannot show which file was written last. An unreadable
// time fails the object but does not hold it back as a dependency or source.
TEST(IsObjectCurrent, StrictlyNewerThanSourceAndDependencies) {
  struct Case {
    int64_t object, dependency, source;
    bool current;
  } cases[] = {
      {30, 10, 20, true},
      {20, 10, 20, false},                         // same time as its source
      {30, 30, 20, false},                         // same time as a dependency
      {30, 40, 20, false},                         // newer clang or header
      {UnreadableTime, 10, 20, false},             // no object
      {30, UnreadableTime, UnreadableTime, true},  // no shared header, no source: keeps the old object
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsObjectCurrent(c.object, c.dependency, c.source), c.current)
        << c.object << " " << c.dependency << " " << c.source;
}

TEST(ComputeCompileLimit, MemoryAndProcessors) {
  constexpr uint64_t MiB = 1024 * 1024;
  // The rows fit one compile per 512 MiB: 4096 / 512 gives 8, below the 16 processors.
  EXPECT_EQ(ComputeCompileLimit(4096 * MiB, 16), 8u);
  EXPECT_EQ(ComputeCompileLimit(600 * MiB, 16), 1u);
  // Memory and processors would both allow 128 here, so the result shows the upper bound of 64.
  EXPECT_EQ(ComputeCompileLimit(64 * 1024 * MiB, 128), 64u);
  EXPECT_EQ(ComputeCompileLimit(0, 8), 1u);  // memory unknown
  EXPECT_EQ(ComputeCompileLimit(64 * 1024 * MiB, 6), 6u);
}

}  // namespace
