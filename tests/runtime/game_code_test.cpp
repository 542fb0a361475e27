// Loads the sample title's game-code library into this executable (which runs
// under the name Varnix.exe, like the real one) and exercises the boundary.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/delay_imports.h"
#include "runtime/runtime.h"

namespace {

std::filesystem::path TestFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

std::filesystem::path GameFolder() { return TestFolder().parent_path() / "game"; }

constexpr uint32_t kStackTop = 0x00100000;

class GameCodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A guest space with one committed stack region is all the boundary needs.
    kernel::GuestBase = static_cast<uint8_t*>(VirtualAlloc(nullptr, 1ull << 32, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(kernel::GuestBase, nullptr);
    ASSERT_NE(VirtualAlloc(kernel::GuestBase + kStackTop - 0x10000, 0x10000, MEM_COMMIT, PAGE_READWRITE), nullptr);
    ASSERT_TRUE(x86_load_game_code((GameFolder() / "Varnix.dll").wstring()));
    x86_build_dispatch();
  }

  void SetUp() override {
    ctx_ = X86Context{};
    ctx_.esp = kStackTop - 16;
    ctx_.ebx = 0x1111;
    ctx_.esi = 0x2222;
  }

  template <typename T>
  static T* LibraryData(const char* name) {
    HMODULE module = GetModuleHandleW(L"Varnix.dll");
    return reinterpret_cast<T*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }

  X86Context ctx_;
};

TEST_F(GameCodeTest, LoadsTheFiveDataExportsAndBuildsDispatch) {
  EXPECT_EQ(x86_entry_point(), 0x00011000u);
  EXPECT_TRUE(x86_in_code_range(0x00011000));
  EXPECT_FALSE(x86_in_code_range(0x00012000));
  EXPECT_TRUE(x86_has_function(0x00011020));
  EXPECT_FALSE(x86_has_function(0x00011004));
  EXPECT_EQ(x86_lookup_function(0x00020000), nullptr);
  // A host address inside a translated function maps back to its guest start.
  auto add = reinterpret_cast<const uint8_t*>(x86_lookup_function(0x00011000));
  EXPECT_EQ(x86_guest_function_of(add + 1), 0x00011000u);
}

TEST_F(GameCodeTest, HostToGuestCallRestoresRegisters) {
  const uint32_t args[] = {40, 2};
  const X86Context before = ctx_;
  EXPECT_EQ(x86_call(ctx_, 0x00011000, args, 2), 42u);
  EXPECT_EQ(0, memcmp(&before, &ctx_, 32)) << "general registers come back as they were";
}

TEST_F(GameCodeTest, IndirectCallThroughTheRuntime) {
  const uint32_t args[] = {0x00011000, 7, 30};
  // call_indirect(add, 7, 30) calls add through x86_icall.
  EXPECT_EQ(x86_call(ctx_, 0x00011020, args, 3), 38u);
  EXPECT_EQ(ctx_.last_indirect_target, 0x00011000u);
}

TEST_F(GameCodeTest, ContinuationThrowsResumeIntoTheLibrary) {
  uint32_t& destructors = *LibraryData<uint32_t>("SampleDestructorRuns");
  const X86Resume& last = *LibraryData<X86Resume>("SampleLastResume");
  destructors = 0;
  const uint32_t result = x86_call(ctx_, 0x00011100, nullptr, 0);
  // The call pushed the sentinel and one return address below the start esp.
  const uint32_t esp_at_call = kStackTop - 16 - 4 - 4;
  EXPECT_EQ(last.address, 0x00011108u);
  EXPECT_EQ(last.esp, esp_at_call);
  EXPECT_EQ(destructors, 1u) << "the library frame's destructor ran during the unwind";
  EXPECT_EQ(result, 0x600D0000u | (esp_at_call & 0xFFFF));
}

TEST_F(GameCodeTest, EntryPointsReachedByDecoratedNames) {
  const uint32_t result = x86_call(ctx_, 0x00011200, nullptr, 0);
  EXPECT_EQ(result, 0x756E6547u) << "cpuid leaf 0 vendor in ebx";
}

TEST_F(GameCodeTest, KernelCallByOrdinal) {
  static uint32_t seen;
  kernel::RegisterExportThunk(399, [](X86Context& ctx, uint8_t*) {
    seen = ctx.ecx;
    ctx.eax = 0x399;
    ctx.esp += 4;
  });
  ctx_.ecx = 0xC0FFEE;
  const uint32_t args[] = {399};
  EXPECT_EQ(x86_call(ctx_, 0x00011300, args, 1), 0x399u);
  EXPECT_EQ(seen, 0xC0FFEEu);
  // The same export through its thunk-table pseudo-address.
  EXPECT_EQ(x86_call(ctx_, x86_kernel_import_address(399), nullptr, 0), 0x399u);
}

TEST_F(GameCodeTest, DelayLoadedGameBodiesBindOnFirstCall) {
  struct Case {
    void (*body)(X86Context&, uint8_t*);
    uint32_t address;
  } cases[] = {
      {__imp__sub_FFFF0000, 0xFFFF0000}, {__imp__sub_FFFF0072, 0xFFFF0072},
      {__imp__sub_0001A900, 0x0001A900}, {__imp__sub_0041D3F2, 0x0041D3F2},
  };
  for (const Case& c : cases) {
    ctx_.esp -= 4;  // the body returns like a guest function
    c.body(ctx_, kernel::GuestBase);
    EXPECT_EQ(ctx_.eax, c.address);
  }
}

TEST_F(GameCodeTest, CallbacksKeepTheirPseudoAddress) {
  auto callback = [](X86Context& ctx, uint8_t*) {
    ctx.eax = 77;
    ctx.esp += 4;
  };
  const uint32_t address = x86_register_callback(callback);
  EXPECT_EQ(address & 0xFF000000u, kCallbackBase);
  EXPECT_EQ(x86_register_callback(callback), address);
  EXPECT_EQ(x86_call(ctx_, address, nullptr, 0), 77u);
}

TEST(GameCodeLoad, LibraryWithoutEntryPointExportFailsToLoad) {
  EXPECT_FALSE(x86_load_game_code((GameFolder() / "no-entry" / "Varnix-no-entry.dll").wstring()));
  EXPECT_FALSE(x86_load_game_code((GameFolder() / "missing.dll").wstring()));
}

TEST(Cpuid, LeavesAsSpecified) {
  struct Case {
    uint32_t leaf, eax, ebx, ecx, edx;
  } cases[] = {
      {0, 2, 0x756E6547, 0x6C65746E, 0x49656E69},
      {1, 0x68A, 0, 0, 0x0383F9FF},
      {2, 0, 0, 0, 0},
      {0x80000000, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    X86Context ctx{};
    ctx.eax = c.leaf;
    ctx.ebx = ctx.ecx = ctx.edx = 0xFFFFFFFF;
    x86_cpuid(ctx);
    EXPECT_EQ(ctx.eax, c.eax) << c.leaf;
    EXPECT_EQ(ctx.ebx, c.ebx) << c.leaf;
    EXPECT_EQ(ctx.ecx, c.ecx) << c.leaf;
    EXPECT_EQ(ctx.edx, c.edx) << c.leaf;
  }
}

}  // namespace
