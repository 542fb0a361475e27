#pragma once
// The guest world every runtime test shares, set up once the way boot sets it
// up: the 4 GB space, the sample title's image range, a guest stack, the
// kernel's data exports and clock, and the sample game-code library with its
// dispatch vector. Also runs this executable as a child for the paths that end
// the process.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/x86.h"

namespace test {

constexpr uint32_t kImageBase = 0x00010000;
constexpr uint32_t kImageSize = 0x00030000;
constexpr uint32_t kThunkTable = 0x00030000;  // inside the image, as in an XBE
constexpr uint32_t kStackBase = 0x00100000;
constexpr uint32_t kStackTop = 0x00110000;

std::filesystem::path GameFolder();

// A zeroed context on the test stack, with recognisable callee-saved values.
X86Context FreshContext();

// Writes the thunk-table entry of an import the way boot resolves it: the
// data address of a data export, else the kernel pseudo-address. Returns the
// entry's guest address.
uint32_t ResolveImport(uint32_t slot, uint32_t ordinal);

template <typename T>
T* LibraryData(const char* name) {
  HMODULE module = GetModuleHandleW(L"Varnix.dll");
  return reinterpret_cast<T*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct ChildResult {
  uint32_t exit_code;
  std::string output;  // standard output and standard error
  std::string log;     // the child's log file
};

// Runs one disabled test of this executable in a child process (optionally
// with verbose logging) and returns what it printed.
ChildResult RunChild(const std::string& test_name, bool verbose = false);

}  // namespace test
