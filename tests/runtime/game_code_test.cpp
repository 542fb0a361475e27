// The game-code library boundary with the sample title's library loaded into
// this executable (which runs under the name Varnix.exe, like the real one).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/delay_imports.h"
#include "runtime/runtime.h"
#include "tests/runtime/guest_environment.h"

namespace {

// Runs translated guest functions of the loaded library through x86_call and checks what comes
// back in eax, in the registers and on the guest stack. Each fixture test starts from a fresh
// context, while the export table, the guest memory and the library's own data outlive a single
// test, so tests reset or unregister what they change there. Calls go in by guest address, and
// guest code comes back out through indirect calls, kernel thunks and data imports. The tests
// after the fixture cover failed loads, cpuid and the time-stamp counter without a guest call.
class GameCodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = test::FreshContext(); }
  X86Context ctx_;
};

TEST_F(GameCodeTest, LoadsTheFiveDataExportsAndBuildsDispatch) {
  EXPECT_EQ(x86_entry_point(), 0x00011800u);
  EXPECT_TRUE(x86_in_code_range(0x00011000));
  EXPECT_FALSE(x86_in_code_range(0x00012000));
  EXPECT_TRUE(x86_has_function(0x00011020));
  // 0x11004 lies inside the code range but starts no function, so being in range is not enough to
  // be callable.
  EXPECT_FALSE(x86_has_function(0x00011004));
  EXPECT_EQ(x86_lookup_function(0x00020000), nullptr);
  EXPECT_EQ(x86_lookup_function(0xFFFF0003), nullptr) << "rows outside the code range get no slot";
  // A host address inside a translated function maps back to its guest start.
  auto add = reinterpret_cast<const uint8_t*>(x86_lookup_function(0x00011000));
  EXPECT_EQ(x86_guest_function_of(add + 1), 0x00011000u);
  EXPECT_EQ(x86_guest_function_of(add + 0x10000000), 0u) << "too far past any function start";
}

TEST_F(GameCodeTest, HostToGuestCallRestoresRegisters) {
  const uint32_t args[] = {40, 2};
  // A marker in eax: x86_call hands the 42 back as its return value, and the marker must still be
  // in the context afterwards.
  ctx_.eax = 0xEEEE;
  const X86Context before = ctx_;
  EXPECT_EQ(x86_call(ctx_, 0x00011000, args, 2), 42u);
  // 32 bytes are the eight 32-bit general registers, which this comparison needs at the very start
  // of X86Context.
  EXPECT_EQ(0, memcmp(&before, &ctx_, 32)) << "general registers come back as they were, eax included";
  // With no arguments only the sentinel is pushed.
  kernel::WriteGuest32(before.esp - 8, 0x12345678);
  x86_call(ctx_, 0x00011200, nullptr, 0);
  EXPECT_EQ(kernel::ReadGuest32(before.esp - 4), kHostReturnSentinel);
  EXPECT_EQ(kernel::ReadGuest32(before.esp - 8), 0x12345678u);
}

TEST_F(GameCodeTest, IndirectCallThroughTheRuntime) {
  // add gives 7 + 30 = 37 and the guest caller adds one, so 38 shows that control returned through
  // the caller.
  const uint32_t args[] = {0x00011000, 7, 30};
  // call_indirect(add, 7, 30) calls add through x86_icall.
  EXPECT_EQ(x86_call(ctx_, 0x00011020, args, 3), 38u);
  EXPECT_EQ(ctx_.last_indirect_target, 0x00011000u);
}

TEST_F(GameCodeTest, MappingRowOutsideTheCodeRangeStaysCallable) {
  const uint32_t args[] = {14};
  EXPECT_EQ(x86_call(ctx_, 0xFFFF0003, args, 1), 42u);
  // And from guest code, as an indirect call.
  const uint32_t indirect[] = {0xFFFF0003, 5, 0};
  // The row triples its argument (14 gives 42 above), so 5 gives 15 and the guest caller's extra
  // one makes 16.
  EXPECT_EQ(x86_call(ctx_, 0x00011020, indirect, 3), 16u);
}

TEST_F(GameCodeTest, ContinuationThrowsResumeIntoTheLibrary) {
  uint32_t& destructors = *test::LibraryData<uint32_t>("SampleDestructorRuns");
  const X86Resume& last = *test::LibraryData<X86Resume>("SampleLastResume");
  // The counter lives in the library, so it is cleared before the call to make the count of one
  // below belong to this run.
  destructors = 0;
  const uint32_t result = x86_call(ctx_, 0x00011100, nullptr, 0);
  // The call pushed the sentinel and one return address below the start esp;
  // 0x11108 is both a function start and a continuation: the continuation wins.
  const uint32_t esp_at_call = test::kStackTop - 16 - 4 - 4;
  EXPECT_EQ(last.address, 0x00011108u);
  EXPECT_EQ(last.esp, esp_at_call);
  EXPECT_EQ(destructors, 1u) << "the library frame's destructor ran during the unwind";
  // The guest code puts the low half of the resumed esp into its result, which shows that the
  // continuation ran on the restored stack pointer.
  EXPECT_EQ(result, 0x600D0000u | (esp_at_call & 0xFFFF));
}

TEST_F(GameCodeTest, EntryPointsReachedByDecoratedNames) {
  const uint32_t result = x86_call(ctx_, 0x00011200, nullptr, 0);
  EXPECT_EQ(result, 0x756E6547u) << "cpuid leaf 0 vendor in ebx";
}

// Kernel calls on ordinals that no console export uses.
void Answer399(X86Context& ctx, uint8_t*) {
  // Mixing in ecx makes the answer depend on the caller's registers, so a call that reached the
  // handler with another context would show.
  ctx.eax = 0x399 ^ ctx.ecx;
  // Pops the return address, as a guest function without stack arguments does on return.
  ctx.esp += 4;
}

TEST_F(GameCodeTest, KernelCallByOrdinalAndThroughTheThunkTable) {
  x86_register_kernel_function(398, "test", Answer399);
  ctx_.ecx = 0xC0FFEE;
  const uint32_t args[] = {398};
  EXPECT_EQ(x86_call(ctx_, 0x00011300, args, 1), 0x399u ^ 0xC0FFEE);
  // The same export through its thunk-table pseudo-address, directly and from guest code.
  EXPECT_EQ(x86_call(ctx_, x86_kernel_import_address(398), nullptr, 0), 0x399u ^ 0xC0FFEE);
  const uint32_t entry = test::ResolveImport(1, 398);
  // A pseudo-address is 0xFE000000 plus four times the ordinal: 398 * 4 = 0x638.
  EXPECT_EQ(kernel::ReadGuest32(entry), 0xFE000638u);
  const uint32_t import_args[] = {entry, 0xAB, 0, 0};
  EXPECT_EQ(x86_call(ctx_, 0x00011500, import_args, 4), 0x399u ^ 0xAB);
  // The low two bits of a pseudo-address are ignored.
  x86_register_kernel_function(0, "test", Answer399);
  EXPECT_EQ(x86_call(ctx_, 0xFE000001, nullptr, 0), 0x399u ^ 0xC0FFEE);
  // The table is shared by the whole process, so both test rows are taken out again.
  x86_register_kernel_function(0, nullptr, nullptr);
  x86_register_kernel_function(398, nullptr, nullptr);
}

TEST_F(GameCodeTest, GuestReadsDataExportsThroughItsImports) {
  // The offset is added to the export's address before the read: 326 sits at 0x80001040, and the
  // dword at +4 points to the text right behind the eight-byte header.
  struct Case {
    uint32_t ordinal, offset, value;
  } cases[] = {
      {324, 4, 0x0001'16CE},  // XboxKrnlVersion: build 5838, QFE 1
      {326, 4, 0x80001048},   // XeImageFileName's buffer
      {157, 0, 10000},        // KeTimeIncrement
      {89, 0, 1},             // KdDebuggerNotPresent
  };
  for (const Case& c : cases) {
    const uint32_t entry = test::ResolveImport(2, c.ordinal);
    const uint32_t args[] = {entry, c.offset};
    EXPECT_EQ(x86_call(ctx_, 0x00011600, args, 2), c.value) << c.ordinal;
  }
  const uint32_t tick_args[] = {test::ResolveImport(3, 156), 0};
  const uint32_t first = x86_call(ctx_, 0x00011600, tick_args, 2);
  Sleep(50);
  EXPECT_GT(x86_call(ctx_, 0x00011600, tick_args, 2), first) << "KeTickCount moves";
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
    // There is no x86_call here to push a return address, so the slot is made by hand; without it
    // esp would climb by four with every body.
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
  // Registering the same function again yields the existing address, not a second one.
  EXPECT_EQ(x86_register_callback(callback), address);
  EXPECT_EQ(x86_call(ctx_, address, nullptr, 0), 77u);
}

TEST(GameCodeLoad, LibraryWithoutEntryPointExportFailsToLoad) {
  // Two ways to fail: a library that lacks the export, and a file that does not exist.
  EXPECT_FALSE(x86_load_game_code((test::GameFolder() / "no-entry" / "Varnix-no-entry.dll").wstring()));
  EXPECT_FALSE(x86_load_game_code((test::GameFolder() / "missing.dll").wstring()));
  EXPECT_EQ(x86_entry_point(), 0x00011800u) << "a failed load changes nothing";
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
    // All ones beforehand, so that an expected zero proves the register was written and not merely
    // left alone.
    ctx.ebx = ctx.ecx = ctx.edx = 0xFFFFFFFF;
    x86_cpuid(ctx);
    EXPECT_EQ(ctx.eax, c.eax) << c.leaf;
    EXPECT_EQ(ctx.ebx, c.ebx) << c.leaf;
    EXPECT_EQ(ctx.ecx, c.ecx) << c.leaf;
    EXPECT_EQ(ctx.edx, c.edx) << c.leaf;
  }
}

TEST(Rdtsc, CountsAt733MHzFromZero) {
  const unsigned long long t0 = x86_rdtsc();
  Sleep(100);
  const unsigned long long t1 = x86_rdtsc();
  // A twentieth of the rate is about 36.7 million counts, half of what the 100 ms sleep should
  // give; the wide upper bound leaves room for a busy machine.
  EXPECT_GT(t1 - t0, 733333333ull / 20) << "at least 50 ms worth";
  EXPECT_LT(t1 - t0, 733333333ull * 5) << "well under 5 s worth";
}

}  // namespace
