#include "tests/kernel_objects/environment.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace test {
namespace {

// The sample library lies in the build's tests/game folder, a sibling of one
// of this executable's parent folders.
std::filesystem::path GameLibrary() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::filesystem::path folder = std::filesystem::path(std::wstring(path, n)).parent_path();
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

class KernelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SetUpGuest()); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new KernelEnvironment);

}  // namespace

bool SetUpGuest() {
  if (!kernel::ReserveGuestSpace()) return false;
  if (!x86_load_game_code(GameLibrary().wstring())) return false;
  x86_build_dispatch();
  HMODULE library = GetModuleHandleW(L"Varnix.dll");
  if (!library) return false;
  g_routines = Routines{
      Register(library, "KoMain"),           Register(library, "KoWorker"),
      Register(library, "KoDpc"),            Register(library, "KoReturnArgument"),
      Register(library, "KoRecordApc"),      Register(library, "KoRecordDpc"),
      Register(library, "KoReport"),         Register(library, "KoSuspendSelf"),
      Register(library, "KoAlertableDelay"), Register(library, "KoTerminate"),
      Register(library, "KoWaitDpc"),        Register(library, "KoApcToContinuation"),
      Register(library, "KoWaitLeftByResume"),
  };
  return true;
}

const Routines& Guest() { return g_routines; }

uint32_t GuestBlock(uint32_t size) {
  const uint32_t block = kernel::AllocatePool(size, 64);
  EXPECT_NE(block, 0u);
  return block;
}

void OnKernelThread(const std::function<void(X86Context&)>& body) {
  std::promise<void> done;
  auto thread = kernel::StartHostThread("test", [&](X86Context& ctx) {
    body(ctx);
    done.set_value();
  });
  ASSERT_TRUE(thread);
  done.get_future().wait();
}

uint32_t CallExportWith(X86Context& ctx, uint32_t ordinal, uint32_t pop, const uint32_t* args, uint32_t count) {
  const uint32_t saved_esp = ctx.esp;
  for (uint32_t i = count; i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, args[i]);
  }
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, kHostReturnSentinel);
  const uint32_t entry = ctx.esp;
  const X86Function thunk = kernel::ExportThunk(ordinal);
  EXPECT_NE(thunk, nullptr) << "ordinal " << ordinal;
  if (thunk) thunk(ctx, kernel::GuestBase);
  EXPECT_EQ(ctx.esp - entry, pop) << x86_kernel_export_name(ordinal);
  ctx.esp = saved_esp;
  return ctx.eax;
}

}  // namespace test
