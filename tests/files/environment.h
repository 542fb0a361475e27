#pragma once
// The guest world of the file tests: the guest space, the sample title's
// game-code library with its file routines, a scratch data folder whose
// hard disk and game folder the device map points at, and helpers that call
// exports the way translated code does and lay out guest records.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/tests/temp_folder.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

namespace filetest {

// Guest addresses of the sample library's routines (tests/game/files.cpp).
struct Routines {
  uint32_t save, load, list, read_part;
};
const Routines& Guest();

// Reserves the guest space and loads the library (once, by a gtest environment).
bool SetUpGuest();

// A zeroed pool block of guest memory.
uint32_t Block(uint32_t size);
// A guest ANSI_STRING of `text` and an OBJECT_ATTRIBUTES naming it.
uint32_t Ansi(const std::string& text, uint16_t maximum_extra = 0);
uint32_t Attributes(const std::string& name, uint32_t root = 0);
// A guest C string.
uint32_t CString(const std::string& text);

// Guest memory that ends in the middle of a range: the address of the last
// `readable` bytes before a page the guest does not have.
uint32_t EdgeOfMemory(uint32_t readable);
constexpr uint32_t kUnmapped = 0x20000000;  // never reserved in these tests

// Calls export `ordinal` through its thunk on a context of the calling host
// thread, with the arguments on a guest stack, and checks that it popped
// them as the guest's `ret n` would. Returns eax.
uint32_t Call(uint32_t ordinal, std::initializer_list<uint32_t> args);
uint32_t CallOn(X86Context& ctx, uint32_t ordinal, std::initializer_list<uint32_t> args);

// Runs `body` on a host thread with a kernel thread of its own (for APCs and
// guest calls) and waits until it returns.
void OnKernelThread(const std::function<void(X86Context&)>& body);

inline uint32_t Read(uint32_t address) { return kernel::ReadGuest32(address); }
inline void Write(uint32_t address, uint32_t value) { kernel::WriteGuest32(address, value); }
inline uint64_t Read64(uint32_t address) { return Read(address) | uint64_t(Read(address + 4)) << 32; }
inline void Write64(uint32_t address, uint64_t value) {
  Write(address, uint32_t(value));
  Write(address + 4, uint32_t(value >> 32));
}
std::string Bytes(uint32_t address, uint32_t length);
void Put(uint32_t address, const std::string& bytes);

// A fresh scratch folder with `hdd` and `game` inside, mapped as boot maps
// them (no disc image). Removed at the end of the test.
class Drives {
 public:
  Drives();
  ~Drives();
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path hdd() const { return root() / "hdd"; }
  std::filesystem::path game() const { return root() / "game"; }
  // Writes a host file (creating its folders).
  void Make(const std::filesystem::path& path, const std::string& bytes) const;
  std::string Slurp(const std::filesystem::path& path) const;
  // Maps the CD-ROM to a disc image built from `files` (path -> bytes,
  // backslash-separated, a trailing backslash for an empty folder).
  void UseDisc(const std::vector<std::pair<std::string, std::string>>& files);

 private:
  TempFolder root_{"drives"};
};

// Runs one DISABLED_ test of this executable in a new process with the
// variable VARNIX_FILES_TEST set to `value`; returns its exit code.
uint32_t RunChild(const std::string& test_name, const std::wstring& value, std::string& output);

}  // namespace filetest
