// Child command lines: each quoted argument reads back as exactly itself.
#include <gtest/gtest.h>

#include "prepare/command_line.h"
#include "prepare/tests/argument_parser.h"

namespace {

TEST(QuoteCommandLineArgument, EveryArgumentReadsBackWhole) {
  const std::wstring cases[] = {
      L"C:\\Games\\Varnix\\compiler\\clang.exe",
      L"C:\\Program Files\\Varnix Iron Hollow\\compiler",  // spaces
      L"C:\\trailing\\",                                   // a trailing backslash must not eat the closing quote
      L"C:\\two\\\\",
      L"say \"hi\"",                                        // embedded quotes
      L"a\\\"b",                                            // backslash before an embedded quote
      L"\" --xdk injected \"",
      L"",
      L"tab\there",
  };
  for (const std::wstring& argument : cases) {
    const std::wstring line = L"tool.exe " + QuoteCommandLineArgument(argument) + L" next";
    const std::vector<std::wstring> args = SplitArguments(line);
    ASSERT_EQ(args.size(), 3u) << std::string(line.begin(), line.end());
    EXPECT_EQ(args[1], argument);
    EXPECT_EQ(args[2], L"next");
  }
}

TEST(QuoteCommandLineArgument, PlainPathsAreOnlyWrappedInQuotes) {
  EXPECT_EQ(QuoteCommandLineArgument(L"C:\\Games\\x86_xalt.3.cpp"), L"\"C:\\Games\\x86_xalt.3.cpp\"");
  EXPECT_EQ(QuoteCommandLineArgument(L"C:\\a\\"), L"\"C:\\a\\\\\"");
  EXPECT_EQ(QuoteCommandLineArgument(L"a\"b"), L"\"a\\\"b\"");
}

}  // namespace
