#include "tests/runtime/guest_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/log.h"

#include "kernel/data_exports.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"

namespace test {

namespace {

std::filesystem::path ExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n));
}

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
    ASSERT_TRUE(x86_load_game_code((GameFolder() / "Varnix.dll").wstring()));
    x86_build_dispatch();
  }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GuestEnvironment);

}  // namespace

std::filesystem::path GameFolder() { return ExecutablePath().parent_path().parent_path() / "game"; }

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
  std::wstring command = L"\"" + ExecutablePath().wstring() + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
                         std::wstring(test_name.begin(), test_name.end());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {~0u, "CreatePipe failed"};
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  // The child inherits this environment; verbose logging is read from it once.
  const std::filesystem::path log_folder = ExecutablePath().parent_path() / "child-logs" / test_name;
  std::error_code ignored;
  std::filesystem::remove_all(log_folder, ignored);
  SetEnvironmentVariableW(L"XBE_VERBOSE", verbose ? L"1" : nullptr);
  SetEnvironmentVariableW(L"VARNIX_TEST_LOG", log_folder.wstring().c_str());
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(0);
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(L"XBE_VERBOSE", nullptr);
  SetEnvironmentVariableW(L"VARNIX_TEST_LOG", nullptr);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return {~0u, "CreateProcess failed"};
  }
  ChildResult result{0, {}};
  char buffer[4096];
  DWORD n;
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) result.output.append(buffer, n);
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exit_code = code;
  std::ifstream log(log_folder / "child.log", std::ios::binary);
  std::stringstream text;
  text << log.rdbuf();
  result.log = text.str();
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(read_end);
  return result;
}

}  // namespace test
