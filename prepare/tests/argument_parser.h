#pragma once
// The Microsoft C runtime's reading of a command line into arguments (the
// rules of CommandLineToArgvW after the program name), written out here so
// that quoting can be checked on every platform.
#include <string>
#include <string_view>
#include <vector>

std::vector<std::wstring> SplitArguments(std::wstring_view line);
