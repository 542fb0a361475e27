#pragma once
// Arguments of a child's command line, quoted so that the child's parser (the
// Microsoft C runtime's, and CommandLineToArgvW) reads each back as exactly
// one argument, whatever quotes or backslashes it holds.
#include <string>
#include <string_view>

std::wstring QuoteCommandLineArgument(std::wstring_view argument);
