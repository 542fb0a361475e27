#include "tests/files/environment.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "kernel/devices.h"
#include "kernel/export_table.h"
#include "kernel/guest_check.h"
#include "kernel/threads.h"
#include "kernel/xdvdfs.h"
#include "runtime/runtime.h"
#include "tests/sample/xdvdfs_writer.h"

namespace filetest {
namespace {

std::filesystem::path ExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n));
}

// The sample library lies in the build's tests/game folder, a sibling of one
// of this executable's parent folders.
std::filesystem::path GameLibrary() {
  std::filesystem::path folder = ExecutablePath().parent_path();
  for (int up = 0; up < 3; ++up, folder = folder.parent_path())
    if (std::filesystem::exists(folder.parent_path() / "game" / "Varnix.dll")) break;
  return folder.parent_path() / "game" / "Varnix.dll";
}

Routines g_routines;

uint32_t Register(HMODULE library, const char* name) {
  auto function = reinterpret_cast<X86Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  EXPECT_NE(function, nullptr) << name;
  return function ? x86_register_callback(function) : 0;
}

class FilesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SetUpGuest()); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FilesEnvironment);

// The guest stack of the calling host thread's context.
X86Context& ThreadContext() {
  thread_local X86Context ctx{};
  thread_local uint32_t stack = 0;
  if (!stack) {
    stack = kernel::AllocatePool(0x10000, 16);
    ctx.esp = stack + 0x10000 - 16;
  }
  return ctx;
}

}  // namespace

bool SetUpGuest() {
  if (!kernel::ReserveGuestSpace()) return false;
  if (!x86_load_game_code(GameLibrary().wstring())) return false;
  x86_build_dispatch();
  HMODULE library = GetModuleHandleW(L"Varnix.dll");
  if (!library) return false;
  g_routines = Routines{Register(library, "FsSaveGame"), Register(library, "FsLoadGame"),
                        Register(library, "FsListFolder"), Register(library, "FsReadPart")};
  return true;
}

const Routines& Guest() { return g_routines; }

uint32_t Block(uint32_t size) {
  const uint32_t block = kernel::AllocatePool(size, 64);
  EXPECT_NE(block, 0u);
  return block;
}

uint32_t Ansi(const std::string& text, uint16_t maximum_extra) {
  const uint32_t block = Block(16 + uint32_t(text.size()));
  Put(block + 16, text);
  kernel::WriteGuest16(block, uint16_t(text.size()));
  kernel::WriteGuest16(block + 2, uint16_t(text.size() + maximum_extra));
  Write(block + 4, block + 16);
  return block;
}

uint32_t Attributes(const std::string& name, uint32_t root) {
  const uint32_t block = Block(12);
  Write(block, root);
  Write(block + 4, Ansi(name));
  return block;
}

uint32_t CString(const std::string& text) {
  const uint32_t block = Block(uint32_t(text.size()) + 1);
  Put(block, text);
  return block;
}

uint32_t EdgeOfMemory(uint32_t readable) {
  // One committed page of a two-page reservation: the second is not there.
  uint32_t base = 0, size = 0x2000;
  EXPECT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve, 4), 0u);
  uint32_t commit = base, length = 0x1000;
  EXPECT_EQ(kernel::AllocateVirtual(commit, length, kernel::kMemCommit, 4), 0u);
  return base + 0x1000 - readable;
}

uint32_t CallOn(X86Context& ctx, uint32_t ordinal, std::initializer_list<uint32_t> args) {
  const uint32_t saved_esp = ctx.esp;
  const std::vector<uint32_t> values(args);
  for (size_t i = values.size(); i-- > 0;) {
    ctx.esp -= 4;
    Write(ctx.esp, values[i]);
  }
  ctx.esp -= 4;
  Write(ctx.esp, kHostReturnSentinel);
  const uint32_t entry = ctx.esp;
  const X86Function thunk = kernel::ExportThunk(ordinal);
  EXPECT_NE(thunk, nullptr) << "ordinal " << ordinal;
  if (thunk) thunk(ctx, kernel::GuestBase);
  EXPECT_EQ(ctx.esp - entry, 4 + 4 * values.size()) << x86_kernel_export_name(ordinal);
  ctx.esp = saved_esp;
  return ctx.eax;
}

uint32_t Call(uint32_t ordinal, std::initializer_list<uint32_t> args) { return CallOn(ThreadContext(), ordinal, args); }

void OnKernelThread(const std::function<void(X86Context&)>& body) {
  std::promise<void> done;
  auto thread = kernel::StartHostThread("files test", [&](X86Context& ctx) {
    body(ctx);
    done.set_value();
  });
  ASSERT_TRUE(thread);
  done.get_future().wait();
}

std::string Bytes(uint32_t address, uint32_t length) {
  return std::string(reinterpret_cast<const char*>(kernel::GuestBase + address), length);
}

void Put(uint32_t address, const std::string& bytes) {
  std::memcpy(kernel::GuestBase + address, bytes.data(), bytes.size());
}

Drives::Drives() {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  root_ = std::filesystem::temp_directory_path() /
          ("varnix-files-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(game());
  kernel::SetDiscImage(nullptr);
  kernel::InitDeviceMap(game().wstring(), hdd().wstring());
}

Drives::~Drives() {
  kernel::SetDiscImage(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Drives::Make(const std::filesystem::path& path, const std::string& bytes) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string Drives::Slurp(const std::filesystem::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Drives::UseDisc(const std::vector<std::pair<std::string, std::string>>& files) {
  sample::DiscNode root{"", true, {}, {}};
  for (const auto& [path, bytes] : files) {
    sample::DiscNode* folder = &root;
    size_t start = 0;
    while (true) {
      const size_t stop = path.find('\\', start);
      const std::string name = path.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
      if (stop == std::string::npos) {
        if (!name.empty()) folder->children.push_back({name, false, std::vector<uint8_t>(bytes.begin(), bytes.end()), {}});
        break;
      }
      sample::DiscNode* next = nullptr;
      for (sample::DiscNode& child : folder->children)
        if (child.directory && child.name == name) next = &child;
      if (!next) {
        folder->children.push_back({name, true, {}, {}});
        next = &folder->children.back();
      }
      folder = next;
      start = stop + 1;
    }
  }
  sample::DiscFile disc;
  std::string error;
  ASSERT_TRUE(sample::WriteDisc(root, disc, error)) << error;
  const std::filesystem::path iso = root_ / "game.iso";
  Make(iso, std::string(disc.bytes.begin(), disc.bytes.end()));
  auto image = std::make_unique<kernel::DiscImage>();
  ASSERT_TRUE(image->Open(iso.wstring(), error)) << error;
  kernel::SetDiscImage(std::move(image));
  kernel::InitDeviceMap(iso.wstring(), hdd().wstring());
}

uint32_t RunChild(const std::string& test_name, const std::wstring& value, std::string& output) {
  std::wstring command = L"\"" + ExecutablePath().wstring() + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
                         std::wstring(test_name.begin(), test_name.end());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return ~0u;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  SetEnvironmentVariableW(L"VARNIX_FILES_TEST", value.c_str());
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(0);
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(L"VARNIX_FILES_TEST", nullptr);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return ~0u;
  }
  char buffer[4096];
  DWORD n;
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) output.append(buffer, n);
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = ~0u;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(read_end);
  return code;
}

}  // namespace filetest
