/*
 * Prepares a test process to run guest code, calls guest functions on an emulated stack, and runs
 * single tests in child processes. Loading goes in a fixed order: guest address space first, then
 * the game library, then the dispatch built from it. Calls write their arguments and return
 * address into guest memory through the context's esp, so they need that space in place. Several
 * helpers report trouble through EXPECT, which marks the test failed but lets it go on with a null
 * or zero result.
 */
#include "tests/support/guest_setup.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace support {

std::filesystem::path ExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n));
}

// Looks for a `game` folder beside the executable's folder, then beside each of the next two
// folders up. For b/host/tests/t.exe it tries b/host/game and then b/game. If all three miss, the
// path one level further up is returned unchecked, and loading it has to report the failure.
std::filesystem::path FindGameLibrary() {
  std::filesystem::path folder = ExecutablePath().parent_path();
  for (int up = 0; up < 3; ++up, folder = folder.parent_path())
    if (std::filesystem::exists(folder.parent_path() / "game" / "Varnix.dll")) break;
  return folder.parent_path() / "game" / "Varnix.dll";
}

bool LoadGameCode(const std::filesystem::path& library) {
  if (!x86_load_game_code(library.wstring())) return false;
  x86_build_dispatch();
  return true;
}

HMODULE LoadSampleLibrary() {
  if (!kernel::ReserveGuestSpace()) return nullptr;
  if (!LoadGameCode(FindGameLibrary())) return nullptr;
  // This lookup adds no reference to the module, so the caller must not free the handle.
  return GetModuleHandleW(L"Varnix.dll");
}

uint32_t RegisterRoutine(HMODULE library, const char* name) {
  auto function = reinterpret_cast<X86Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  EXPECT_NE(function, nullptr) << name;
  return function ? x86_register_callback(function) : 0;
}

uint32_t PoolBlock(uint32_t size) {
  const uint32_t block = kernel::AllocatePool(size, 64);
  EXPECT_NE(block, 0u);
  return block;
}

// Returns an address with exactly `readable` bytes before the missing page, to catch reads that go
// too far. With 4 it is base + 0xFFC, and a fifth byte would fall on base + 0x1000. `readable`
// must not exceed 0x1000.
uint32_t EdgeOfMemory(uint32_t readable) {
  // One committed page of a two-page reservation: the second is not there.
  uint32_t base = 0, size = 0x2000;
  EXPECT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve, 4), 0u);
  uint32_t commit = base, length = 0x1000;
  EXPECT_EQ(kernel::AllocateVirtual(commit, length, kernel::kMemCommit, 4), 0u);
  return base + 0x1000 - readable;
}

// Blocks until `body` has returned, so the lambda may capture the caller's locals by reference. If
// the thread does not start, ASSERT leaves only this function and `body` never runs.
void OnKernelThread(const char* name, const std::function<void(X86Context&)>& body) {
  std::promise<void> done;
  auto thread = kernel::StartHostThread(name, [&](X86Context& ctx) {
    body(ctx);
    done.set_value();
  });
  ASSERT_TRUE(thread);
  done.get_future().wait();
}

ExportCall CallThunk(X86Context& ctx, uint32_t ordinal, const uint32_t* args, size_t count, uint32_t return_address) {
  const X86Function thunk = kernel::ExportThunk(ordinal);
  EXPECT_NE(thunk, nullptr) << "ordinal " << ordinal;
  return CallFunction(ctx, thunk, args, count, return_address);
}

// Pushes the last argument first, so args[0] lies just above the return address. From esp 0x1000
// with two arguments they land at 0xFFC and 0xFF8, and the entry esp is 0xFF4. The last result
// field is how far the callee raised esp: 4 if it popped only the return address, 12 if it popped
// both arguments too.
ExportCall CallFunction(X86Context& ctx, X86Function function, const uint32_t* args, size_t count,
                        uint32_t return_address) {
  const uint32_t saved_esp = ctx.esp;
  for (size_t i = count; i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, args[i]);
  }
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, return_address);
  const uint32_t entry = ctx.esp;
  if (function) function(ctx, kernel::GuestBase);
  const ExportCall result{ctx.eax, entry, ctx.esp - entry};
  // Restoring esp balances the stack whether or not the callee removed its arguments.
  ctx.esp = saved_esp;
  return result;
}

// The name is widened byte by byte, so it must be ASCII. Disabled tests are allowed to run, so a
// test meant only for a child can be disabled in the normal run.
ChildRun RunTestInChild(const std::string& test_name, std::initializer_list<Variable> variables) {
  std::wstring command = L"\"" + ExecutablePath().wstring() + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
                         std::wstring(test_name.begin(), test_name.end());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {~0u, "CreatePipe failed"};
  // The child needs only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  // The child inherits this process's environment at creation.
  for (const Variable& variable : variables) SetEnvironmentVariableW(variable.name, variable.value);
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify its command line, so it gets a writable, terminated copy.
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(0);
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  // Read at once, before the calls below can replace the error code.
  const DWORD start_error = started ? 0 : GetLastError();
  // The variables are removed, not set back, so a value that one had before the call is lost.
  for (const Variable& variable : variables) SetEnvironmentVariableW(variable.name, nullptr);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return {~0u, "CreateProcess failed (" + std::to_string(start_error) + ")"};
  }
  ChildRun result{~0u, {}};
  // The output is read while the child runs and once more after it ended,
  // so that the wait for its end can have a deadline: one far above what any
  // child needs on a busy machine. A child still running then is ended and
  // reported with what it printed, instead of holding this program until
  // ctest's time-out.
  constexpr ULONGLONG kDeadlineMs = 180000;
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMs;
  auto drain = [&] {
    char buffer[4096];
    DWORD available = 0, n = 0;
    // ReadFile on an empty pipe would block and the deadline would never be checked, so it is
    // called only when bytes are waiting.
    while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) && n > 0)
      result.output.append(buffer, n);
  };
  for (;;) {
    // The end is noted before draining, so the last drain sees everything the child wrote.
    // Draining on every turn also keeps a full pipe from stalling the child.
    const bool ended = WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
    drain();
    if (ended) break;
    if (GetTickCount64() >= deadline) {
      TerminateProcess(process.hProcess, ~0u);
      // Termination is only requested by the call above; the wait makes the last output and the
      // exit code final.
      WaitForSingleObject(process.hProcess, INFINITE);
      drain();
      result.output += "\n[" + test_name + ": the child had not ended after " + std::to_string(kDeadlineMs / 1000) +
                       " s and was ended]\n";
      break;
    }
  }
  DWORD code = ~0u;
  GetExitCodeProcess(process.hProcess, &code);
  result.exit_code = code;
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(read_end);
  return result;
}

}  // namespace support
