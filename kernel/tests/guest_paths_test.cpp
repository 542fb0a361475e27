// The string side of guest file names: normalisation, links, devices,
// components (with the ways out of a device's folder) and listing masks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/guest_paths.h"

namespace {

using kernel::LinkTable;

TEST(GuestPaths, Normalize) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"//a///b/", "\\a\\b"},      {"\\", "\\"},
      {"\\\\\\", "\\"},            {"", ""},
      {"a\\.\\..\\b", "a\\.\\..\\b"},  // dots are applied later
      {"D:/x", "D:\\x"},           {"\\??\\d:\\Save\\", "\\??\\d:\\Save"},
      {"x", "x"},                  {"\xE9t\xE9/", "\xE9t\xE9"},  // high bytes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(kernel::NormalizeGuestPath(c.in), c.out) << c.in;
}

// Digits, the underscore and the bytes E9 and FF must come back unchanged, so two names that
// differ only in high bytes stay different after folding.
TEST(GuestPaths, UpperCaseFoldsAsciiLettersOnly) {
  EXPECT_EQ(kernel::UpperAscii("aZ09_\xE9\xFF"), "AZ09_\xE9\xFF");
}

TEST(GuestPaths, DriveLettersAndPrefixes) {
  EXPECT_EQ(kernel::ExpandDriveLetter("D:\\x"), "\\??\\D:\\x");
  EXPECT_EQ(kernel::ExpandDriveLetter("D:"), "\\??\\D:");
  EXPECT_EQ(kernel::ExpandDriveLetter("\\??\\D:"), "\\??\\D:");
  EXPECT_EQ(kernel::ExpandDriveLetter("x"), "x");

  EXPECT_TRUE(kernel::PathHasPrefix("\\DEVICE\\CDROM0", "\\DEVICE\\CDROM0"));
  EXPECT_TRUE(kernel::PathHasPrefix("\\DEVICE\\CDROM0\\X", "\\DEVICE\\CDROM0"));
  // A prefix has to end where the path ends or at a backslash. CDROM01 starts with the same text
  // as CDROM0 but names another device.
  EXPECT_FALSE(kernel::PathHasPrefix("\\DEVICE\\CDROM01", "\\DEVICE\\CDROM0"));
  EXPECT_FALSE(kernel::PathHasPrefix("\\DEVICE", "\\DEVICE\\CDROM0"));
}

TEST(GuestPaths, LinkSubstitution) {
  // The keys are in upper case although the paths are not. The lookup folds the path, while the
  // result keeps the case of the link's target and of the rest of the path.
  const LinkTable links = {
      {"\\??\\D:", "\\Device\\CdRom0"},
      {"\\??\\E:", "\\??\\D:"},
      {"\\??\\T:", "\\Device\\Harddisk0\\Partition1\\saves"},
  };
  const struct {
    const char* in;
    const char* out;
    // The number of substitutions made. E: first becomes D:, which then becomes CdRom0, so that
    // row counts 2.
    int rounds;
  } cases[] = {
      {"\\??\\D:\\Media\\Intro.XMV", "\\Device\\CdRom0\\Media\\Intro.XMV", 1},
      {"\\??\\d:\\x", "\\Device\\CdRom0\\x", 1},  // link names ignore case
      {"\\??\\E:\\f", "\\Device\\CdRom0\\f", 2},   // chained
      {"\\??\\T:\\Slot", "\\Device\\Harddisk0\\Partition1\\saves\\Slot", 1},
      {"\\??\\D:", "\\Device\\CdRom0", 1},
      {"\\??\\DX:\\f", "\\??\\DX:\\f", 0},         // the character after a key must be `\`
      {"\\Device\\CdRom0\\x", "\\Device\\CdRom0\\x", 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 makes the rows that expect 0 fail if the count is not written when nothing
    // matches.
    int rounds = -1;
    EXPECT_EQ(kernel::SubstituteLinks(c.in, links, &rounds), c.out) << c.in;
    EXPECT_EQ(rounds, c.rounds) << c.in;
  }
}

TEST(GuestPaths, LinkChainsStopAfterEightSubstitutions) {
  // \L0 -> \L1 -> ... -> \L9: nine links, followed eight times.
  LinkTable links;
  for (int i = 0; i < 9; ++i) links["\\L" + std::to_string(i)] = "\\L" + std::to_string(i + 1);
  int rounds = 0;
  // \L8 still has a link of its own here. Reaching the cap is no error: the path is returned as
  // far as it got.
  EXPECT_EQ(kernel::SubstituteLinks("\\L0\\f", links, &rounds), "\\L8\\f");
  EXPECT_EQ(rounds, 8);
  // A link onto itself ends too.
  EXPECT_EQ(kernel::SubstituteLinks("\\LOOP", LinkTable{{"\\LOOP", "\\Loop"}}, &rounds), "\\Loop");
  // The target differs from the key only in case, so it matches again after each substitution, and
  // only the cap ends the loop.
  EXPECT_EQ(rounds, 8);
}

// A path under Partition1\Inner fits two keys, and the longer one must win, giving 9 and not 1.
// Partition10 fits neither partition, because a key has to end at a component boundary.
TEST(GuestPaths, DevicesMatchTheLongestPrefix) {
  const std::map<std::string, int> devices = {
      {"\\DEVICE\\CDROM0", 0},
      {"\\DEVICE\\HARDDISK0\\PARTITION1", 1},
      {"\\DEVICE\\HARDDISK0\\PARTITION1\\INNER", 9},
      {"\\DEVICE\\HARDDISK0\\PARTITION2", 2},
  };
  const struct {
    const char* path;
    int device;  // -1: none
  } cases[] = {
      {"\\Device\\CdRom0\\default.xbe", 0},
      {"\\device\\cdrom0", 0},
      {"\\Device\\Harddisk0\\Partition1\\saves", 1},
      {"\\Device\\Harddisk0\\Partition1\\Inner\\x", 9},
      {"\\Device\\Harddisk0\\Partition10\\x", -1},
      {"\\Device\\Harddisk0", -1},
      {"C:\\Windows", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto it = kernel::MatchDevice(c.path, devices);
    EXPECT_EQ(it == devices.end() ? -1 : it->second, c.device) << c.path;
  }
}

// Two outcomes are kept apart: ".." at the device's folder is dropped, while a colon refuses the
// whole path. In "\a\..\..\b\..\c", a is added and removed, the second ".." finds nothing to
// remove, b comes and goes, and only c remains.
TEST(GuestPaths, ComponentsStayInsideTheirDevice) {
  using V = std::vector<std::string>;
  const struct {
    const char* rest;
    bool ok;
    V components;
  } cases[] = {
      {"", true, {}},
      {"\\saves\\slot1.sav", true, {"saves", "slot1.sav"}},
      {"\\a\\.\\b\\", true, {"a", "b"}},
      {"\\a\\..\\b", true, {"b"}},
      {"\\a\\b\\..\\..", true, {}},
      {"\\..", true, {}},                    // stays at the device's folder
      {"\\..\\..\\x", true, {"x"}},
      {"\\a\\..\\..\\Windows", true, {"Windows"}},
      {"\\a\\..\\..\\b\\..\\c", true, {"c"}},
      {"\\a:b", false, {}},                   // a stream or drive name
      {"\\C:\\Windows", false, {}},           // a host drive inside the path
  };
  for (const auto& c : cases) {
    V out;
    EXPECT_EQ(kernel::SplitDeviceComponents(c.rest, out), c.ok) << c.rest;
    // The components are compared only for accepted paths; what a refused path leaves in the
    // vector is not fixed here.
    if (c.ok) EXPECT_EQ(out, c.components) << c.rest;
  }
  V out;
  // The explicit length of 4 is needed: built from the literal alone, the string would end at the
  // zero byte and test the valid path "\a".
  EXPECT_FALSE(kernel::SplitDeviceComponents(std::string("\\a\0b", 4), out));  // embedded zero byte
}

TEST(GuestPaths, PlainHostNames) {
  // COM and LPT10 are ordinary names, since Windows reserves these words only with a single digit
  // after them.
  for (const char* good : {"save.dat", "a", ".hidden", "a.b.c", "CONSOLE", "COM", "COMX", "LPT10", "x y"})
    EXPECT_TRUE(kernel::IsPlainHostName(good)) << good;
  // Windows drops trailing dots and spaces, so "name." would open the file "name". Device names
  // are refused in any letter case and also with an extension, as in "con.txt".
  for (const char* bad : {"", "...", ". .", ".. ", "name.", "name ", "CON", "con.txt", "Nul", "AUX.dat",
                          "COM1", "lpt9.log", "CON .x", "conin$"})
    EXPECT_FALSE(kernel::IsPlainHostName(bad)) << bad;
}

// The mask must cover the whole name and ignores case. "*.*" asks for a real dot, so "noext" does
// not match it, unlike in a Windows command prompt. "*ab" against "aab" needs a second try: the
// star first takes nothing, fails at the second a, and then has to take one character.
TEST(GuestPaths, FileMasks) {
  const struct {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},          {"*", "anything.dat", true}, {"a?c", "abc", true},
      {"a?c", "ABC", true},     {"a?c", "ac", false},        {"a*b*c", "aXbYc", true},
      {"a*b*c", "abbc", true},  {"a*b*c", "abcX", false},    {"*.SAV", "a.sav", true},
      {"*.SAV", "B.SAV", true}, {"*.SAV", "c.savx", false},  {"*.*", "noext", false},
      {"*.*", "a.b", true},     {"**", "x", true},           {"", "", true},
      {"", "a", false},         {"abc", "ab", false},        {"?", "", false},
      {"*a", "bbba", true},     {"*ab", "aab", true},        {"s*e*.dat", "SAVE01.DAT", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel::MatchFileMask(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

}  // namespace
