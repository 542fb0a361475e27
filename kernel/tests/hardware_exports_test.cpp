// The hardware, video, settings and I/O-manager exports: their fixed answers,
// what they write through guest pointers, the completion of asynchronous file
// requests, and the two ways the title leaves (in child processes).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/display_modes.h"
#include "kernel/console_settings.h"
#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "kernel/relaunch.h"
#include "kernel/tests/child_log.h"
#include "kernel/tests/export_call.h"
#include "runtime/runtime.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/guest_setup.h"
#include "title/title_descriptor.h"

namespace {

using kernel::ReadGuest32;
using kernel::WriteGuest32;
using test::CallExport;

constexpr uint32_t kUnmapped = 0x60000000;  // never committed in these tests

// Takes a pool block and fills it with one byte value. Tests pass 0xAB when they need to see which
// bytes an export wrote: what still reads AB was not touched. Nothing here frees the blocks.
uint32_t Block(uint32_t size, uint8_t fill = 0) {
  const uint32_t block = support::PoolBlock(size);
  std::memset(kernel::GuestBase + block, fill, size);
  return block;
}

uint8_t Byte(uint32_t address) { return kernel::GuestBase[address]; }

// The calls are built by hand because the number of arguments comes from the table, and the
// initializer list that CallExport takes cannot be made from a run-time count. Each pop is 4 bytes
// of return address plus 4 for each stack argument, so six arguments give 28.
TEST(HardwareExports, FixedAnswersAndPops) {
  struct Case {
    uint32_t ordinal;
    uint32_t stack_args;
    uint32_t pop;
    uint32_t eax;
  } cases[] = {
      {3, 6, 28, 0},            // AvSetDisplayMode
      {4, 1, 8, 0},             // AvSetSavedDataAddress
      {29, 4, 20, 0},           // ExSaveNonVolatileSetting
      {36, 0, 4, 0},            // FscInvalidateIdleBlocks
      {47, 2, 12, 0},           // HalRegisterShutdownNotification
      {358, 0, 4, 0},           // HalIsResetOrShutdownPending
      {365, 0, 4, 0},           // HalEnableSecureTrayEject
      {366, 1, 8, 0},           // HalWriteSMCScratchRegister
      {252, 1, 8, 0},           // PhyGetLinkState
      {253, 2, 12, 0},          // PhyInitialize
      {248, 2, 12, 0},          // ObReferenceObjectByPointer
      {251, 0, 4, 0},           // ObfReferenceObject (ecx)
      {65, 6, 28, 0xC0000001},  // IoCreateDevice
      {74, 2, 12, 0xC0000010},  // IoInvalidDeviceRequest
      {62, 7, 32, 0},           // IoBuildSynchronousFsdRequest: no request
      {85, 5, 24, 0xC0000001},  // IoSynchronousFsdRequest
      {83, 3, 16, 0},           // IoStartPacket
      {81, 1, 8, 0},            // IoStartNextPacket
      {359, 1, 8, 0},           // IoMarkIrpMustComplete
      {86, 0, 4, 0xC0000001},   // IofCallDriver (ecx, edx)
      {87, 0, 4, 0},            // IofCompleteRequest (ecx, edx)
      {90, 1, 8, 0},            // IoDismountVolume
      {91, 1, 8, 0},            // IoDismountVolumeByName
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(x86_kernel_export_name(c.ordinal));
    X86Context ctx = test::FreshContext();
    // All ones, so that an expected 0 has to be written by the export and cannot be left over.
    ctx.eax = 0xFFFFFFFF;
    // Some rows take their arguments in ecx and edx instead of on the stack; the registers are set
    // for all rows, and the others have no use for them.
    ctx.ecx = 0x80001000;
    ctx.edx = 0x80001010;
    std::vector<uint32_t> args(c.stack_args, 0x80001020);
    const uint32_t saved_esp = ctx.esp;
    // Pushes from the last argument to the first, so that the first ends up just above the return
    // address. Testing before the decrement keeps the unsigned index from wrapping when there are
    // no arguments.
    for (size_t i = args.size(); i-- > 0;) {
      ctx.esp -= 4;
      WriteGuest32(ctx.esp, args[i]);
    }
    ctx.esp -= 4;
    WriteGuest32(ctx.esp, test::kExportReturn);
    const uint32_t entry = ctx.esp;
    kernel::ExportThunk(c.ordinal)(ctx, kernel::GuestBase);
    EXPECT_EQ(ctx.eax, c.eax);
    // entry points at the return address, so the difference covers that address and the arguments
    // the export removes itself. A wrong pop would shift the stack of translated code after the
    // call.
    EXPECT_EQ(ctx.esp - entry, c.pop);
    ctx.esp = saved_esp;
  }
}

TEST(HardwareExports, SavedDataAddressAndFileCacheSizeAreKept) {
  X86Context ctx = test::FreshContext();
  CallExport(ctx, 4, {0x80123000});
  // Ordinal 1 reads back what ordinal 4 stored, and the kernel's own accessor must agree with it.
  EXPECT_EQ(CallExport(ctx, 1, {}).eax, 0x80123000u);
  EXPECT_EQ(kernel::SavedDataAddress(), 0x80123000u);

  // 16 is the answer before ordinal 37 has set a size. The size outlives the context, so this
  // check needs a process in which no earlier test has changed it.
  EXPECT_EQ(CallExport(ctx, 35, {}).eax, 16u);
  EXPECT_EQ(CallExport(ctx, 37, {64}).eax, 0u);
  const test::ExportCall size = CallExport(ctx, 35, {});
  EXPECT_EQ(size.eax, 64u);
  EXPECT_EQ(size.popped, 4u);
}

// One block holds the three outputs: the type at +0, the value at +4 and the result length at +12.
// The query reports type 4 and length 4 even when the caller's buffer is too short, and still
// returns 0.
TEST(HardwareExports, NonVolatileSettings) {
  const bool widescreen = IsWidescreen();
  struct Case {
    uint32_t index, length;
    uint32_t value;  // the u32 the query stores (when length >= 4)
  } cases[] = {
      {8, 4, kernel::console::VideoFlags(widescreen)},
      {7, 4, 1}, {18, 4, 1}, {260, 4, 1}, {259, 4, 0x00400100}, {9, 4, 0},
      {8, 2, 0},  // too short: zeroed, no value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " length " << c.length);
    X86Context ctx = test::FreshContext();
    const uint32_t out = Block(16, 0xAB);
    const test::ExportCall call = CallExport(ctx, 24, {c.index, out, out + 4, c.length, out + 12});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.popped, 24u);
    EXPECT_EQ(ReadGuest32(out), 4u) << "type";
    EXPECT_EQ(ReadGuest32(out + 12), 4u) << "result length";
    if (c.length >= 4) { EXPECT_EQ(ReadGuest32(out + 4), c.value); }
    if (c.length < 4) {
      for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(Byte(out + 4 + i), 0);
    }
    // The first byte after the caller's length must keep its fill: out + 8 for a length of 4, out
    // + 6 for a length of 2.
    EXPECT_EQ(Byte(out + 4 + c.length), 0xAB) << "nothing past the value's length";
  }
}

// Index 0xFFFF asks for all settings at once. A buffer one byte short gets zeros instead of a
// partial block, yet type 3 and the full length of 256 are reported in both cases.
TEST(HardwareExports, TheWholeSettingsBlock) {
  const bool widescreen = IsWidescreen();
  for (uint32_t length : {256u, 255u}) {
    SCOPED_TRACE(length);
    X86Context ctx = test::FreshContext();
    const uint32_t block = Block(272, 0xAB);
    const uint32_t type = Block(8, 0xAB);
    EXPECT_EQ(CallExport(ctx, 24, {0xFFFF, type, block, length, type + 4}).eax, 0u);
    EXPECT_EQ(ReadGuest32(type), 3u);
    EXPECT_EQ(ReadGuest32(type + 4), 256u);
    // Starts as zeros, which is already the expected content for the short length; only the full
    // length fills it in.
    uint8_t expected[256] = {};
    if (length == 256) kernel::console::FillSettingsBlock(expected, widescreen);
    EXPECT_EQ(std::memcmp(kernel::GuestBase + block, expected, length), 0);
    EXPECT_EQ(Byte(block + length), 0xAB);
  }
}

// Each output pointer is checked on its own: with only the value pointer unmapped, the type and
// the length still arrive. Null pointers are skipped in the same way.
TEST(HardwareExports, WildPointersAreSkippedAndTheQueryStillSucceeds) {
  X86Context ctx = test::FreshContext();
  const uint32_t out = Block(8, 0xAB);
  EXPECT_EQ(CallExport(ctx, 24, {8, out, kUnmapped, 4, out + 4}).eax, 0u);
  EXPECT_EQ(ReadGuest32(out), 4u);
  EXPECT_EQ(ReadGuest32(out + 4), 4u);
  EXPECT_EQ(CallExport(ctx, 24, {0xFFFF, kUnmapped, kUnmapped, 256, 0}).eax, 0u);
  EXPECT_EQ(CallExport(ctx, 24, {8, 0, 0, 0, 0}).eax, 0u);
  EXPECT_EQ(CallExport(ctx, 2, {0, 6, 0, kUnmapped}).eax, 0u);
  EXPECT_EQ(CallExport(ctx, 46, {0, 0, 0, kUnmapped, 8, 0}).eax, 0u);
  // The same status as with valid pointers, so the bad output and length pointers do not change
  // the answer.
  EXPECT_EQ(CallExport(ctx, 84, {0, 0, 0, 0, kUnmapped, 8, kUnmapped, 0}).eax, 0xC0000001u);
}

TEST(HardwareExports, VideoEncoderOption) {
  // The two modes differ in one bit, 0x00010000. The expectation follows the current setting, so
  // the test holds with widescreen on or off.
  const uint32_t mode = IsWidescreen() ? 0x00490104 : 0x00480104;
  for (auto [option, expected] : {std::pair{6u, mode}, std::pair{7u, 0u}}) {
    X86Context ctx = test::FreshContext();
    // The fill matters for option 7: its 0 has to be stored by the export, as the block does not
    // start out as zero.
    const uint32_t result = Block(4, 0xAB);
    const test::ExportCall call = CallExport(ctx, 2, {0, option, 0, result});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.popped, 20u);
    EXPECT_EQ(ReadGuest32(result), expected) << option;
  }
}

TEST(HardwareExports, PciReadsAndDeviceControlZeroTheirOutput) {
  X86Context ctx = test::FreshContext();
  const uint32_t buffer = Block(12, 0xAB);
  // The last argument selects the direction: 1 writes and must leave the caller's buffer alone, 0
  // reads and zeroes exactly the 8 bytes asked for.
  EXPECT_EQ(CallExport(ctx, 46, {0, 0, 0, buffer, 8, 1}).popped, 28u);  // a write changes nothing
  EXPECT_EQ(ReadGuest32(buffer), 0xABABABABu);
  EXPECT_EQ(CallExport(ctx, 46, {0, 0, 0, buffer, 8, 0}).eax, 0u);
  // The OR of two words is 0 only if both are 0, so one check covers all eight bytes.
  EXPECT_EQ(ReadGuest32(buffer) | ReadGuest32(buffer + 4), 0u);
  EXPECT_EQ(Byte(buffer + 8), 0xAB);

  const uint32_t output = Block(16, 0xAB);
  // The output buffer takes the first 8 bytes and the returned length sits at +12. The word
  // between them keeps its fill, which shows that the zeroing stops at the given size. The request
  // fails, but its outputs are cleared all the same.
  const test::ExportCall call = CallExport(ctx, 84, {0x1234, 0, 0, 0, output, 8, output + 12, 0});
  EXPECT_EQ(call.eax, 0xC0000001u);
  EXPECT_EQ(call.popped, 36u);
  EXPECT_EQ(ReadGuest32(output) | ReadGuest32(output + 4), 0u);
  EXPECT_EQ(ReadGuest32(output + 8), 0xABABABABu);
  EXPECT_EQ(ReadGuest32(output + 12), 0u) << "returned length";
}

TEST(HardwareExports, IoCompletionCallsTheGamesRoutine) {
  // This only finds a module that is already loaded, so the sample library must be in the process
  // before this test runs.
  HMODULE library = GetModuleHandleW(L"Varnix.dll");
  // Registering the host function yields a guest address, which the export can call like a routine
  // of the game.
  const uint32_t routine = x86_register_callback(
      reinterpret_cast<X86Function>(reinterpret_cast<void*>(GetProcAddress(library, "IoRecordCompletion"))));
  struct Case {
    uint32_t status, information;
    uint32_t error, bytes;
  } cases[] = {
      {0, 512, 0, 512},
      {0xC0000011, 0, 38, 0},  // end of file
      {0x103, 7, 0, 7},        // informational statuses count as success
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    X86Context ctx = test::FreshContext();
    const uint32_t block = Block(20, 0xAB);
    // The block starts as the finished request: the status at +0 and the transferred bytes at +4.
    // The words from +8 on are where the routine's three arguments are expected: the error code,
    // the byte count and the address of this block.
    WriteGuest32(block, c.status);
    WriteGuest32(block + 4, c.information);
    const test::ExportCall call = CallExport(ctx, 232, {routine, block, 0});
    EXPECT_EQ(call.eax, 0u);
    EXPECT_EQ(call.popped, 16u);
    EXPECT_EQ(ReadGuest32(block + 8), c.error);
    EXPECT_EQ(ReadGuest32(block + 12), c.bytes);
    EXPECT_EQ(ReadGuest32(block + 16), block);
  }
}

// --- Leaving, and the limited log lines (child processes) ----------------------

void SetLaunchPage(uint32_t page) { WriteGuest32(x86_kernel_data_address(164), page); }

// googletest skips DISABLED_ tests in a normal run. The tests further down start them by name in a
// child process, because these exports end the process they run in.
TEST(HardwareChild, DISABLED_ReturnRoutine1) {
  X86Context ctx = test::FreshContext();
  SetLaunchPage(0);
  CallExport(ctx, 49, {1});
}
// A launch page address of 0 means that no image was named, so routine 2 is then expected to leave
// just as routine 1 does.
TEST(HardwareChild, DISABLED_ReturnRoutine2WithoutPage) {
  X86Context ctx = test::FreshContext();
  SetLaunchPage(0);
  CallExport(ctx, 49, {2});
}
// Puts a path 8 bytes into a launch page and asks for routine 2. The copy is capped at 4088 bytes,
// the 4096 of the page less those 8, and the zero fill ends any shorter path.
void ReturnWithLaunchPath(const std::string& path) {
  X86Context ctx = test::FreshContext();
  const uint32_t page = Block(4096);
  std::memcpy(kernel::GuestBase + page + 8, path.data(), std::min<size_t>(path.size(), 4088));
  SetLaunchPage(page);
  CallExport(ctx, 49, {2});
}
TEST(HardwareChild, DISABLED_ReturnRoutine2WithUnknownImage) { ReturnWithLaunchPath("D:\\other.xbe"); }
// The path has 612 characters, but the parent expects a log line with only the first 520. Reading
// stops there, so the file name at the end is never seen.
TEST(HardwareChild, DISABLED_ReturnRoutine2WithUnendedPath) {
  ReturnWithLaunchPath(std::string(600, 'a') + "\\default.xbe");
}
TEST(HardwareChild, DISABLED_ReturnRoutine2WithWildPage) {
  X86Context ctx = test::FreshContext();
  SetLaunchPage(kUnmapped);
  CallExport(ctx, 49, {2});
}
// An image the port has translated whose executable is missing.
TEST(HardwareChild, DISABLED_ReturnRoutine2WithoutExecutable) {
  // This changes the global title description, which is harmless only because the child process
  // ends with this test.
  CurrentTitle.images.push_back({"other.xbe", "NoSuchVarnix"});
  ReturnWithLaunchPath("D:\\other.xbe");
}
TEST(HardwareChild, DISABLED_Shutdown) {
  X86Context ctx = test::FreshContext();
  CallExport(ctx, 360, {});
}
// Each loop makes one call more than the log limit that the parent checks: 33 against 32 queries
// and 17 against 16 saves. Unlike its neighbours, this child returns from its calls and passes.
TEST(HardwareChild, DISABLED_SettingLines) {
  X86Context ctx = test::FreshContext();
  const uint32_t out = Block(256);
  CallExport(ctx, 24, {0xFFFF, 0, out, 256, 0});  // the block query logs nothing
  for (int i = 0; i < 33; ++i) CallExport(ctx, 24, {8, 0, out, 4, 0});
  for (int i = 0; i < 17; ++i) EXPECT_EQ(CallExport(ctx, 29, {0x123, 4, out, 4}).eax, 0u);
}

TEST(HardwareExports, ReturnToFirmwareAndShutdownEndTheProcessWithCode0) {
  struct Case {
    const char* child;
    // Pieces of text that must appear somewhere in the child's log. Each is searched for on its
    // own, so their order is not checked.
    std::vector<std::string> lines;
  } cases[] = {
      {"ReturnRoutine1", {"] HalReturnToFirmware(1): the title asked to leave\n", "error:   eax ", "] Exit (0)\n"}},
      {"ReturnRoutine2WithoutPage", {"] HalReturnToFirmware(2): the title asked to leave\n", "] Exit (0)\n"}},
      {"ReturnRoutine2WithUnknownImage",
       {"] HalReturnToFirmware: D:\\other.xbe is no recompiled image\n", "error:   eax ", "] Exit (0)\n"}},
      {"ReturnRoutine2WithUnendedPath", {"] HalReturnToFirmware: " + std::string(520, 'a') + " is no recompiled image\n",
                                         "] Exit (0)\n"}},
      {"ReturnRoutine2WithWildPage",
       {"] HalReturnToFirmware: the launch page at 60000000 is not in guest memory\n", "] Exit (0)\n"}},
      {"Shutdown", {"] Exit (0)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    const test::ChildResult child = test::RunChildLog(std::string("HardwareChild.DISABLED_") + c.child, true);
    for (const std::string& line : c.lines)
      EXPECT_NE(child.log.find(line), std::string::npos) << line << "\n" << child.log;
    EXPECT_EQ(child.exit_code, 0u);
    // A PASSED line would mean that the export had returned to the test body. Exit code 0 alone
    // could not show this, as a passing test run ends with 0 too.
    EXPECT_EQ(child.output.find("[  PASSED  ]"), std::string::npos) << "the process ends inside the export";
  }
}

// A relaunch whose new instance cannot start is a failure: exit code 1 and
// one line, never the clean end.
TEST(HardwareExports, ARelaunchThatCannotStartTheNewInstanceEndsWithCode1) {
  const test::ChildResult child = test::RunChildLog("HardwareChild.DISABLED_ReturnRoutine2WithoutExecutable", true);
  EXPECT_EQ(child.exit_code, 1u);
  // The executable name is the image's entry with ".exe" added. Exactly one such line is allowed,
  // so a repeated report fails as well.
  EXPECT_EQ(test::Count(child.log, "] error: relaunch: cannot start NoSuchVarnix.exe ("), 1u) << child.log;
  EXPECT_EQ(child.log.find("Exit (0)"), std::string::npos);
}

TEST(HardwareExports, SettingLogLinesAreLimited) {
  const test::ChildResult child = test::RunChildLog("HardwareChild.DISABLED_SettingLines", true);
  const uint32_t flags = kernel::console::VideoFlags(IsWidescreen());
  char query[64];
  std::snprintf(query, sizeof query, "] ExQueryNonVolatileSetting 8 -> %X\n", flags);
  // Counts every line that names the export, while the next check counts only the exact text. With
  // both at 32, neither the block query nor the call past the limit has logged a line of its own.
  EXPECT_EQ(test::Count(child.log, "ExQueryNonVolatileSetting"), 32u) << child.log;
  EXPECT_EQ(test::Count(child.log, query), 32u);
  EXPECT_EQ(test::Count(child.log, "] ExSaveNonVolatileSetting 123 ignored\n"), 16u);
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
