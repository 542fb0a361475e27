/*
 * Checks the command-line helpers, mostly with tables of inputs and expected results. Arguments,
 * environment values and the module-name reader are passed in, so no test depends on how the test
 * program itself was started. The cases concentrate on the edges: missing or empty values, options
 * that merely resemble others, numbers out of range, and names longer than a fixed buffer. The
 * last tests cover the names that keep instances and their data folders apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host/command_line.h"

namespace {

// Puts a program name in front, because the functions under test do not treat the first element as
// an argument.
std::vector<std::wstring> Args(std::initializer_list<const wchar_t*> rest) {
  std::vector<std::wstring> args{L"Varnix.exe"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Runs the lookup and the choice together: a non-empty option value wins over the environment,
// which wins over the empty result. The word after --data is taken as its value even if it looks
// like an option.
TEST(CommandLine, DataFolderResolution) {
  struct Case {
    std::vector<std::wstring> args;
    const wchar_t* environment;  // TOVRIGAN_DATA, null when unset
    std::wstring expected;
  };
  const Case cases[] = {
      {Args({L"--data", L"D:\\x"}), nullptr, L"D:\\x"},
      {Args({L"--data=D:\\x"}), L"E:\\env", L"D:\\x"},
      {Args({L"--data="}), L"E:\\env", L"E:\\env"},  // an empty value counts as none
      {Args({L"--data="}), nullptr, L""},
      {Args({L"--data"}), L"E:\\env", L"E:\\env"},  // last argument: no value
      {Args({}), L"", L""},                          // an empty variable counts as unset
      {Args({}), L"E:\\env", L"E:\\env"},
      {Args({L"--database", L"D:\\y"}), nullptr, L""},  // a longer option is another option
      {Args({L"--data", L"--game"}), nullptr, L"--game"},
      {Args({L"--data=A", L"--data", L"B"}), nullptr, L"A"},  // the first one decides
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(ChooseDataFolder(FindOptionValue(c.args, L"--data"), c.environment), c.expected) << "case " << i;
  }
}

// Results stay within 0 to 8: 12 and a number too large for an integer both give 8, while -2 and a
// missing number give 0. Only an argument that itself begins with the option counts.
TEST(CommandLine, InstanceNumber) {
  struct Case {
    std::vector<std::wstring> args;
    int expected;
  };
  const Case cases[] = {
      {Args({L"--instance", L"3"}), 3},
      {Args({L"--instance3"}), 3},
      {Args({L"--instance=3"}), 0},  // "=" stops the number
      {Args({L"--instance", L"12"}), 8},
      {Args({L"--instance", L"-2"}), 0},
      {Args({L"--instance", L" 2"}), 2},
      {Args({L"--instance"}), 0},
      {Args({}), 0},
      {Args({L"--instance", L"99999999999999999999"}), 8},
      // Paths that merely contain the word change nothing.
      {Args({L"--game", L"C:\\games\\--instance5\\x"}), 0},
      {Args({L"--game=C:\\a --instance 4"}), 0},
      {Args({L"--data", L"D:\\--instance 6", L"--instance", L"2"}), 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(InstanceNumberFromArguments(cases[i].args), cases[i].expected) << "case " << i;
}

TEST(CommandLine, WholeArgumentFlags) {
  EXPECT_TRUE(HasWholeArgument(Args({L"--game", L"x", L"--relaunched"}), L"--relaunched"));
  EXPECT_FALSE(HasWholeArgument(Args({L"--game", L"C:\\--relaunched\\game"}), L"--relaunched"));
  EXPECT_FALSE(HasWholeArgument(Args({L"--prepare=1"}), L"--prepare"));
  EXPECT_FALSE(HasWholeArgument({L"--prepare"}, L"--prepare"));  // the program name is not an argument
}

// The rectangle is left, top, right, bottom, not a position and size, and coordinates may be
// negative. Unless all four numbers follow in the expected form, the whole default of 0, 0, 1280,
// 720 applies.
TEST(CommandLine, WindowRectangle) {
  struct Case {
    const wchar_t* raw;
    WindowRect expected;
  };
  const Case cases[] = {
      {L"Varnix.exe --window 10,20,300,400", {10, 20, 300, 400}},
      {L"Varnix.exe --relaunched --window -1920,0,0,1080 --instance 2", {-1920, 0, 0, 1080}},
      {L"Varnix.exe --window 10,20,30", {0, 0, 1280, 720}},
      {L"Varnix.exe --window=10,20,30,40", {0, 0, 1280, 720}},
      {L"Varnix.exe", {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    const WindowRect r = WindowRectFromCommandLine(c.raw);
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
  }
}

TEST(CommandLine, NamesLongerThanMaxPathAreReadWhole) {
  // Behaves like GetModuleFileNameW: copies what fits and returns the size
  // of the buffer when the name was cut.
  auto read = [](wchar_t* buffer, uint32_t size, void* context) -> uint32_t {
    const std::wstring& name = *static_cast<const std::wstring*>(context);
    // A name of exactly the buffer's size returns the same count as a cut one, so the caller has
    // to retry with more room in both cases.
    const uint32_t n = uint32_t(std::min<size_t>(name.size(), size));
    std::copy_n(name.data(), n, buffer);
    return n;
  };
  // 259, 260 and 261 surround MAX_PATH, and 32767 is the longest length expected to be read whole.
  for (size_t length : {size_t(12), size_t(259), size_t(260), size_t(261), size_t(700), size_t(32767)}) {
    // The drive prefix takes three characters, so the filler is three shorter than the wanted
    // length.
    std::wstring name = L"C:\\" + std::wstring(length - 3, L'd');
    EXPECT_EQ(ReadWholeName(read, &name), name) << length;
  }
  // A name beyond the reader's limit must give an empty result, not a shortened path.
  std::wstring too_long(40000, L'x');
  EXPECT_EQ(ReadWholeName(read, &too_long), L"");
}

// Instances 0 and 1 share the plain names; suffixes begin at 2, with a dash for the log and
// without one for the hard disk.
TEST(CommandLine, InstanceFolderNames) {
  EXPECT_EQ(InstanceLogName("varnix", 0), "varnix");
  EXPECT_EQ(InstanceLogName("varnix", 1), "varnix");
  EXPECT_EQ(InstanceLogName("varnix", 2), "varnix-2");
  EXPECT_EQ(HardDiskFolderName(1), "hdd");
  EXPECT_EQ(HardDiskFolderName(8), "hdd8");
}

TEST(DataFolderClaim, OneNamePerFolderAndLogAndHardDiskPair) {
  const std::wstring name = DataFolderClaimName(L"Varnix", L"C:\\Games\\Data", 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. Sixteen characters must follow the prefix.
  EXPECT_EQ(name.rfind(L"Local\\VarnixData-", 0), 0u);
  EXPECT_EQ(name.size(), std::wstring(L"Local\\VarnixData-").size() + 16);
  const struct {
    const wchar_t* folder;
    int instance;
    // Whether the claim must equal the one for C:\Games\Data and instance 0. Letter case, a
    // trailing backslash and the slash direction must not matter.
    bool same;
  } cases[] = {
      {L"C:\\Games\\Data", 1, true},  // instance 1 shares instance 0's log and hard disk
      {L"c:\\games\\DATA\\", 0, true},
      {L"C:/Games/Data", 0, true},
      {L"C:\\Games\\Data", 2, false},
      {L"C:\\Games\\Data2", 0, false},
      {L"D:\\Games\\Data", 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DataFolderClaimName(L"Varnix", c.folder, c.instance) == name, c.same)
        << std::filesystem::path(c.folder).string() << " " << c.instance;
  // Higher instances must also differ from each other, not just from instance 0.
  EXPECT_NE(DataFolderClaimName(L"Varnix", L"C:\\Games\\Data", 2), DataFolderClaimName(L"Varnix", L"C:\\Games\\Data", 3));
}


}  // namespace
