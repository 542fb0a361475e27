#include "tests/runtime/guest_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/log.h"

#include "kernel/data_exports.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"
#include "tests/support/guest_setup.h"

namespace test {

namespace {

class GuestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A child writes the process log where its parent reads it: the trap
    // paths end the process right after flushing it.
    if (const char* folder = std::getenv("VARNIX_TEST_LOG")) OpenLog(folder, "child", false);
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    kernel::InitGuestMemory(kImageBase, kImageSize);
    uint32_t base = kStackBase, size = kStackTop - kStackBase;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
    kernel::InitKernelData();
    ASSERT_TRUE(support::LoadGameCode(GameFolder() / "Varnix.dll"));
  }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GuestEnvironment);

}  // namespace

std::filesystem::path GameFolder() { return support::ExecutablePath().parent_path().parent_path() / "game"; }

X86Context FreshContext() {
  X86Context ctx{};
  ctx.esp = kStackTop - 16;
  ctx.ebx = 0x1111;
  ctx.ebp = 0x5555;
  ctx.esi = 0x2222;
  ctx.edi = 0x3333;
  return ctx;
}

uint32_t ResolveImport(uint32_t slot, uint32_t ordinal) {
  const uint32_t entry = kThunkTable + 4 * slot;
  const uint32_t data = x86_kernel_data_address(ordinal);
  kernel::WriteGuest32(entry, data ? data : x86_kernel_import_address(ordinal));
  return entry;
}

ChildResult RunChild(const std::string& test_name, bool verbose) {
  // A fresh log folder per test, which the child writes and this reads back.
  const std::filesystem::path log_folder = support::ExecutablePath().parent_path() / "child-logs" / test_name;
  std::error_code ignored;
  std::filesystem::remove_all(log_folder, ignored);
  // Verbose logging is read from the environment once, by the child.
  const support::ChildRun run = support::RunTestInChild(
      test_name, {{L"XBE_VERBOSE", verbose ? L"1" : nullptr}, {L"VARNIX_TEST_LOG", log_folder.wstring().c_str()}});
  ChildResult result{run.exit_code, run.output, {}};
  std::ifstream log(log_folder / "child.log", std::ios::binary);
  std::stringstream text;
  text << log.rdbuf();
  result.log = text.str();
  return result;
}

}  // namespace test
