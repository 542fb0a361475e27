// Bench: the sample title's boot up to its first guest instruction, beside
// the start of an empty process under the same system (Wine) in the same run.
//
// Each figure comes from fresh processes, since a process boots once: this
// program runs itself as a child that either returns at once (the empty
// start) or loads the sample library, boots the installed sample's
// default.xbe and ends when the title's main routine makes its first kernel
// call, a few guest instructions after its first one. Runs as Varnix.exe
// beside tests/game, where it finds the library.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/tests/temp_folder.h"
#include "kernel/boot.h"
#include "kernel/export_table.h"
#include "runtime/runtime.h"
#include "tests/support/bench_timing.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;
constexpr uint32_t kDbgPrintOrdinal = 8;  // the sample's main routine calls it first

using Clock = std::chrono::steady_clock;
Clock::time_point g_boot_start;

fs::path ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stands in for the title's first kernel call: reports and ends the process.
void FirstGuestCall(X86Context&, uint8_t*) {
  std::printf("%.3f\n", Milliseconds(Clock::now() - g_boot_start));
  std::fflush(stdout);
  std::_Exit(0);
}

// `data`: the hard disk, in a folder the parent made and removes.
int BootChild(const fs::path& data) {
  std::ifstream in(ExecutableFolder().parent_path().parent_path() / "sample" / "assets" / "default.xbe",
                   std::ios::binary);
  std::vector<uint8_t> xbe{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (xbe.empty() || !x86_load_game_code((ExecutableFolder().parent_path() / "game" / "Varnix.dll").wstring()))
    return 3;
  kernel::g_export_table[kDbgPrintOrdinal].thunk = FirstGuestCall;
  g_boot_start = Clock::now();
  if (!kernel::BootTitle(std::move(xbe), "default.xbe", ExecutableFolder().string(), data.string())) return 4;
  Sleep(30000);  // the main thread ends the process
  return 5;
}

// Runs this program with the arguments; its wall time and what it printed.
bool RunChild(const std::wstring& arguments, double& wall_ms, std::string& output) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" " + arguments;
  STARTUPINFOW startup = {sizeof startup};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = null;
  startup.hStdInput = null;
  PROCESS_INFORMATION process = {};
  const Clock::time_point start = Clock::now();
  const BOOL started =
      CreateProcessW(path, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  CloseHandle(null);
  if (!started) {
    CloseHandle(read_end);
    return false;
  }
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
  WaitForSingleObject(process.hProcess, INFINITE);
  wall_ms = Milliseconds(Clock::now() - start);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(read_end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--empty") return 0;
  if (argc > 2 && std::wstring(argv[1]) == L"--boot") return BootChild(argv[2]);

  const TempFolder hard_disk("boot-bench");
  const std::wstring boot_arguments = L"--boot \"" + hard_disk.path().wstring() + L"\"";
  std::vector<double> empty, boot_process, boot;
  for (int i = 0; i < kRuns; ++i) {
    double wall = 0;
    std::string output;
    if (!RunChild(L"--empty", wall, output)) return std::fprintf(stderr, "boot_bench: the empty child failed\n"), 1;
    empty.push_back(wall);
    output.clear();
    if (!RunChild(boot_arguments, wall, output))
      return std::fprintf(stderr, "boot_bench: the boot child failed (is the sample installed?)\n"), 1;
    boot_process.push_back(wall);
    boot.push_back(std::atof(output.c_str()));
  }
  std::printf("wine_empty_process_start: %.1f ms\n", bench::Median(empty));
  std::printf("sample_process_to_first_guest_instruction: %.1f ms\n", bench::Median(boot_process));
  std::printf("sample_boot_to_first_guest_instruction: %.2f ms\n", bench::Median(boot));
  return 0;
}
