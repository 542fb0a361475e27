#pragma once
// Set-up pieces the guest-world test programs have in common: finding this
// executable and the sample game-code library, loading it, registering its
// routines, calling exports through their thunks and running one test in a
// child process. Each program keeps its own world (which routines, which
// stack, what else it initialises) in its own environment file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "runtime/x86.h"

namespace support {

std::filesystem::path ExecutablePath();

// The sample library in the build's tests/game folder, a sibling of one of
// this executable's parent folders (the programs sit at different depths).
std::filesystem::path FindGameLibrary();

// Loads the game-code library and builds the dispatch vector over it.
bool LoadGameCode(const std::filesystem::path& library);

// Reserves the guest space and loads the library found by FindGameLibrary;
// returns the module its routines are looked up in, or nullptr.
HMODULE LoadSampleLibrary();

// The guest address of library routine `name`, registered as a callback
// (0, with a test failure, when the library lacks it).
uint32_t RegisterRoutine(HMODULE library, const char* name);

// A gtest environment that runs the program's set-up once before its tests.
class SetUpOnce : public ::testing::Environment {
 public:
  explicit SetUpOnce(bool (*set_up)()) : set_up_(set_up) {}
  void SetUp() override { ASSERT_TRUE(set_up_()); }

 private:
  bool (*set_up_)();
};

// A zeroed pool block of guest memory.
uint32_t PoolBlock(uint32_t size);

// Guest memory that ends in the middle of a range: the address of the last
// `readable` bytes of a committed page whose neighbour is only reserved.
uint32_t EdgeOfMemory(uint32_t readable);

// Runs `body` on a host thread named `name` with a kernel thread of its own
// and waits until it returns.
void OnKernelThread(const char* name, const std::function<void(X86Context&)>& body);

struct ExportCall {
  uint32_t eax;
  uint32_t entry_esp;  // esp as the export saw it on entry
  uint32_t popped;     // bytes the export removed, return address included
};

// Runs export `ordinal` through its thunk the way translated code calls it:
// `count` arguments and `return_address` pushed on ctx's guest stack. Puts
// esp back afterwards so that the caller can check the pop itself.
ExportCall CallThunk(X86Context& ctx, uint32_t ordinal, const uint32_t* args, size_t count, uint32_t return_address);

// The same for an override or a library routine called directly.
ExportCall CallFunction(X86Context& ctx, X86Function function, const uint32_t* args, size_t count,
                        uint32_t return_address);

struct Variable {
  const wchar_t* name;
  const wchar_t* value;  // nullptr: not set
};

struct ChildRun {
  uint32_t exit_code;  // ~0u when the child could not be started
  std::string output;  // standard output and standard error
};

// Runs one test of this executable (disabled ones included) in a child
// process that inherits `variables`; they are removed from this process
// again once the child has started, as the tests never set them otherwise.
// A child still running after three minutes is ended (exit code ~0u), and
// its output says so.
ChildRun RunTestInChild(const std::string& test_name, std::initializer_list<Variable> variables);

}  // namespace support
