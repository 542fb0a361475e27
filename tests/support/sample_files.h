#pragma once
// For tests that run the installed sample title: where the build installs
// it, and the text of the files a run leaves (its log).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/text_count.h"

// The sample as the build installs it: <build>/sample, for a test program
// two folders below the build (host/tests, tests/present).
inline std::filesystem::path SampleFolder() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  return std::filesystem::path(std::wstring(path, n)).parent_path().parent_path().parent_path() / "sample";
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

