// The XAPI overrides called the way the translated game calls them, on the
// shared guest world, with SDL's virtual gamepads as the controllers: the
// device-type record, handles, states and packet numbers, capabilities,
// rumble with its completion, the utility drive and image launch, and what
// they answer to handles, ports and pointers the guest never should pass.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/log.h"
#include "input/tests/pad_fixture.h"
#include "input/xapi_devices.h"
#include "input/xapi_launch.h"
#include "input/xapi_overrides.h"
#include "kernel/devices.h"
#include "kernel/memory.h"
#include "kernel/objects.h"
#include "runtime/x86.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/guest_setup.h"
#include "title/title_descriptor.h"

namespace input_test {
namespace {

using kernel::ReadGuest32;
using kernel::WriteGuest32;

// The game's controller data: the device-type record and its neighbours.
constexpr uint32_t kGameData = 0x004E6000;
// Port masks, bit n for port n: the pads connected now, and in the next word the ports plugged or
// unplugged since the game last cleared it. Initialisation sets both to the pads then present.
constexpr uint32_t kConnected = xapi::kGamepadDeviceType;
constexpr uint32_t kChanged = xapi::kGamepadDeviceType + 4;
// Records the tests hand to the overrides, in the same page.
constexpr uint32_t kRecord = 0x004E6100;
constexpr uint32_t kText = 0x004E6400;
// An address no test maps, for records and strings that the overrides have to refuse.
constexpr uint32_t kUnmapped = 0x7FFF0000;
constexpr uint32_t kReturnAddress = 0x0001102E;

// Written out here and not taken from input/xapi_call.h, so a code changed there shows up as a
// failure here.
constexpr uint32_t kInvalidHandle = 6, kInvalidParameter = 87, kPending = 997, kNotConnected = 1167;

using Override = void (*)(X86Context&, uint8_t*);

// What a call left behind. With the return address counted, an override of two arguments pops 12
// bytes and one of four pops 20.
struct Result {
  uint32_t eax;
  uint32_t popped;  // bytes removed, return address included
};

// A stdcall call of an override on its own part of the guest stack (`lane`
// keeps two threads' calls apart).
Result Call(Override function, std::initializer_list<uint32_t> args, uint32_t lane = 0) {
  X86Context ctx = test::FreshContext();
  // Each lane starts 4 KiB lower, so lane 4 begins 16 KiB below lane 0, and a call in lane 0 must
  // not reach that deep while another thread uses lane 4.
  ctx.esp -= lane * 0x1000;
  const std::vector<uint32_t> values(args);
  const support::ExportCall call = support::CallFunction(ctx, function, values.data(), values.size(), kReturnAddress);
  return {call.eax, call.popped};
}

// Writes straight through the guest base without a check, so the range must be mapped. Tests fill
// records with a pattern first, to tell bytes an override wrote from bytes it left alone.
void Fill(uint32_t address, uint8_t value, uint32_t size) { std::memset(kernel::GuestBase + address, value, size); }

std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) {
  return std::vector<uint8_t>(kernel::GuestBase + address, kernel::GuestBase + address + size);
}

// Adds the mapped data page and the two calls nearly all tests need. Ports are empty when a test
// begins, so the first pad it plugs in is expected in port 0.
class XapiTest : public PadTest {
 protected:
  static void SetUpTestSuite() {
    // LaunchTest runs this set-up again for its own suite; the flag keeps the page from being
    // allocated a second time in one process.
    static bool mapped = false;
    if (mapped) return;
    uint32_t base = kGameData, size = 0x1000;
    ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
    mapped = true;
  }

  // Answers the new handle, or 0 when the open is refused.
  uint32_t Open(uint32_t port) { return Call(sub_004E7C36, {xapi::kGamepadDeviceType, port, 0, 0}).eax; }

  // XInputGetState into kRecord: the result and the packet number.
  uint32_t GetState(uint32_t handle, uint32_t* packet = nullptr) {
    // Without a new tick the read might not pump events and would report the state from before the
    // test's last change.
    NextTick();
    const uint32_t result = Call(sub_004E7C98, {handle, kRecord}).eax;
    // Taken from the record whatever the result was, so after a call that writes nothing this is
    // what the record held before.
    if (packet) *packet = ReadGuest32(kRecord);
    return result;
  }
};

TEST_F(XapiTest, TheDeviceRecordFollowsPlugAndUnplug) {
  // Non-zero filler, so the zeros and masks checked below can only come from the initialisation
  // call.
  Fill(0x004E6798, 0xAB, 8);
  Fill(0x004E67A0, 0xAB, 4);
  Fill(kConnected, 0xAB, 12);
  auto first = std::make_unique<VirtualPad>();
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  NextTick();
  const Result init = Call(sub_004E6A4C, {0, 0});
  EXPECT_EQ(init.eax, 0u);
  EXPECT_EQ(init.popped, 12u);
  EXPECT_EQ(ReadGuest32(kConnected), 0x1u);
  EXPECT_EQ(ReadGuest32(kChanged), 0x1u) << "a pad present at start shows as changed";
  EXPECT_EQ(Bytes(0x004E6798, 12), std::vector<uint8_t>(12, 0));
  EXPECT_EQ(ReadGuest32(0x004E681C), 0u);

  // The watcher notices within its period (the wait is generous).
  VirtualPad second;
  EXPECT_TRUE(WaitFor([] { return ReadGuest32(kConnected) == 0x3; }));
  EXPECT_EQ(ReadGuest32(kChanged), 0x3u);
  WriteGuest32(kChanged, 0);  // the game takes note
  // The second pad keeps port 1 when port 0 empties, so the connected mask goes from 3 to 2. The
  // changed mask was cleared just before, so it shows bit 0 alone.
  first.reset();
  EXPECT_TRUE(WaitFor([] { return ReadGuest32(kConnected) == 0x2; }));
  EXPECT_EQ(ReadGuest32(kChanged), 0x1u) << "unplugging marks the port changed again";
  // Initialising again starts the record afresh: the pending change of port 0 is dropped and the
  // changed mask equals the connected one, 2.
  EXPECT_EQ(Call(sub_004E6A4C, {0, 0}).eax, 0u);
  EXPECT_EQ(ReadGuest32(kConnected), 0x2u);
  EXPECT_EQ(ReadGuest32(kChanged), 0x2u);
}

TEST_F(XapiTest, OpenRefusesOtherDeviceTypesPortsAndEmptyPorts) {
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  struct Case {
    uint32_t device_type, port;
  };
  // With one pad in port 0, the first two cases fail on the device type, ports 4 and 0xFFFFFFFF on
  // the range, and port 1 because it is empty.
  const Case refused[] = {{0, 0}, {xapi::kGamepadDeviceType - 4, 0}, {xapi::kGamepadDeviceType, 4},
                          {xapi::kGamepadDeviceType, 0xFFFFFFFF}, {xapi::kGamepadDeviceType, 1}};
  for (const Case& c : refused) {
    const Result open = Call(sub_004E7C36, {c.device_type, c.port, 0, 0});
    EXPECT_EQ(open.eax, 0u) << std::hex << c.device_type << " port " << c.port;
    EXPECT_EQ(open.popped, 20u);
  }
}

TEST_F(XapiTest, PacketNumbersRiseOncePerChangeAndAGonePadKeepsItsLastState) {
  auto pad = std::make_unique<VirtualPad>();
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  const uint32_t handle = Open(0);
  ASSERT_NE(handle, 0u);
  uint32_t packet = 0, again = 0;
  EXPECT_EQ(GetState(handle, &packet), 0u);
  EXPECT_EQ(GetState(handle, &again), 0u);
  EXPECT_EQ(again, packet) << "no change, no new packet";

  // Three changes before a single read: the packet number counts reads that found a difference,
  // not the individual changes, so it rises by one.
  pad->SetButton(SDL_GAMEPAD_BUTTON_SOUTH, true);
  pad->SetAxis(SDL_GAMEPAD_AXIS_LEFTX, 20000);
  pad->SetButton(SDL_GAMEPAD_BUTTON_START, true);
  EXPECT_EQ(GetState(handle, &again), 0u);
  EXPECT_EQ(again, packet + 1) << "one read, one change";
  PadState expected = ReadPort(0);
  // The guest's record is a 4-byte packet number followed by 18 bytes of state, which match
  // PadState from its third byte on. Nothing moves between the two reads, so both see the same
  // state.
  EXPECT_EQ(Bytes(kRecord + 4, 18), std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&expected) + 2,
                                                          reinterpret_cast<uint8_t*>(&expected) + 20));
  EXPECT_EQ(kernel::GuestBase[kRecord + 6], 255) << "A";
  EXPECT_EQ(kernel::GuestBase[kRecord + 4], 0x10) << "start";

  pad.reset();
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0; }));
  // Clearing all 22 bytes shows that the failed read below writes the last packet number and state
  // back into the record.
  Fill(kRecord, 0, 22);
  EXPECT_EQ(GetState(handle, &again), kNotConnected);
  EXPECT_EQ(again, packet + 1);
  EXPECT_EQ(kernel::GuestBase[kRecord + 6], 255) << "the last state stays";

  // The old handle works again with this new pad, since it stands for the port and not for one
  // device. The new pad does not hold A, which is a change from the kept state and makes the
  // second new packet.
  VirtualPad back;  // takes the free port 0 again
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  EXPECT_EQ(GetState(handle, &again), 0u);
  EXPECT_EQ(again, packet + 2);
  EXPECT_EQ(kernel::GuestBase[kRecord + 6], 0);
  EXPECT_EQ(Call(sub_004E7C8C, {handle}).eax, 0u);
  EXPECT_EQ(GetState(handle), kInvalidHandle);
}

TEST_F(XapiTest, CapabilitiesDescribeAFullGamepad) {
  auto pad = std::make_unique<VirtualPad>();
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  const uint32_t handle = Open(0);
  ASSERT_NE(handle, 0u);
  Fill(kRecord, 0x5A, 32);
  const Result result = Call(sub_FFFFFC00, {handle, kRecord});
  EXPECT_EQ(result.eax, 0u);
  EXPECT_EQ(result.popped, 12u);
  std::vector<uint8_t> expected(25, 0xFF);
  // The buttons word lies in bytes 3 and 4, low byte first, so 0x00FF leaves 0xFF in byte 3 and
  // puts the zero in byte 4.
  expected[0] = 1;
  expected[1] = expected[2] = 0;
  expected[4] = 0;  // buttons 0x00FF
  EXPECT_EQ(Bytes(kRecord, 25), expected);
  EXPECT_EQ(kernel::GuestBase[kRecord + 25], 0x5A) << "25 bytes, packed";

  pad.reset();
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0; }));
  // Unlike a state read, a capabilities call on an empty port leaves the record alone.
  Fill(kRecord, 0x5A, 32);
  EXPECT_EQ(Call(sub_FFFFFC00, {handle, kRecord}).eax, kNotConnected);
  EXPECT_EQ(Bytes(kRecord, 32), std::vector<uint8_t>(32, 0x5A));
  Call(sub_004E7C8C, {handle});
}

TEST_F(XapiTest, SetStateRumblesCompletesAndSignalsTheEvent) {
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  const uint32_t handle = Open(0);
  ASSERT_NE(handle, 0u);
  auto event = std::make_shared<kernel::Object>(kernel::ObjectKind::Event);
  const uint32_t event_handle = kernel::CreateHandle(event);
  // The record holds a status word at 0, an event handle at 4 and the two motor speeds at 66 and
  // 68, low frequency first. Status starts as all ones so that the zero checked later must have
  // been written.
  Fill(kRecord, 0x77, 72);
  WriteGuest32(kRecord + 0, 0xFFFFFFFF);
  WriteGuest32(kRecord + 4, event_handle);
  kernel::WriteGuest16(kRecord + 66, 0x1111);
  kernel::WriteGuest16(kRecord + 68, 0xEEEE);
  const Result result = Call(sub_004E7D0B, {handle, kRecord});
  EXPECT_EQ(result.eax, kPending);
  EXPECT_EQ(result.popped, 12u);
  EXPECT_EQ(ReadGuest32(kRecord), 0u) << "already complete";
  EXPECT_EQ(event->signal_state, 1);
  // Read without waiting for a tick: the rumble has to reach the pad before the override returns.
  EXPECT_EQ(pad.low_frequency.load(), 0x1111u);
  EXPECT_EQ(pad.high_frequency.load(), 0xEEEEu);
  EXPECT_EQ(Bytes(kRecord + 8, 58), std::vector<uint8_t>(58, 0x77)) << "the bytes between are not touched";

  // No event, or a handle that names nothing: completes all the same.
  for (const uint32_t none : {0u, 0xDEAD0000u}) {
    // The pass before left the status at 0, so it is set again or the check would prove nothing.
    WriteGuest32(kRecord + 0, 0xFFFFFFFF);
    WriteGuest32(kRecord + 4, none);
    EXPECT_EQ(Call(sub_004E7D0B, {handle, kRecord}).eax, kPending);
    EXPECT_EQ(ReadGuest32(kRecord), 0u);
  }
  Call(sub_004E7C8C, {handle});
}

TEST_F(XapiTest, HandlesAndRecordsTheGuestShouldNeverPass) {
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  const uint32_t handle = Open(0);
  ASSERT_NE(handle, 0u);
  // A live pool block, so checking that the memory exists is not enough to refuse it; the value
  // must be known as an opened handle.
  const uint32_t never_opened = kernel::AllocatePool(16, 16);  // someone else's pool block
  struct Case {
    const char* name;
    Override function;
    uint32_t handle, record, result;
  };
  // Each case has one bad argument, and the result tells which was refused. The record at the
  // stack's top has only its first 8 bytes inside the stack, so checking the start address alone
  // would let it through.
  const Case cases[] = {
      {"state, never opened", sub_004E7C98, never_opened, kRecord, kInvalidHandle},
      {"state, zero handle", sub_004E7C98, 0, kRecord, kInvalidHandle},
      {"state, null record", sub_004E7C98, handle, 0, kInvalidParameter},
      {"state, unmapped record", sub_004E7C98, handle, kUnmapped, kInvalidParameter},
      {"state, record running off the stack's top", sub_004E7C98, handle, test::kStackTop - 8, kInvalidParameter},
      {"capabilities, never opened", sub_FFFFFC00, never_opened, kRecord, kInvalidHandle},
      {"capabilities, null record", sub_FFFFFC00, handle, 0, kInvalidParameter},
      {"feedback, never opened", sub_004E7D0B, never_opened, kRecord, kInvalidHandle},
      {"feedback, null record", sub_004E7D0B, handle, 0, kInvalidParameter},
      {"feedback, unmapped record", sub_004E7D0B, handle, kUnmapped, kInvalidParameter},
  };
  for (const Case& c : cases) {
    Fill(kRecord, 0x5A, 72);
    NextTick();
    EXPECT_EQ(Call(c.function, {c.handle, c.record}).eax, c.result) << c.name;
    EXPECT_EQ(Bytes(kRecord, 72), std::vector<uint8_t>(72, 0x5A)) << c.name << ": nothing written";
  }
  // Closing a value that was never handed out frees nothing, and neither
  // does closing a handle twice once its block went to someone else.
  EXPECT_EQ(Call(sub_004E7C8C, {never_opened}).eax, 0u);
  // A non-zero size means the block is still allocated.
  EXPECT_NE(kernel::AllocationSize(never_opened), 0u);
  EXPECT_EQ(Call(sub_004E7C8C, {handle}).eax, 0u);
  // Should the pool hand the closed handle's address out again, this block has the same value as
  // the old handle, and a second close that trusted the value would free it.
  const uint32_t reused = kernel::AllocatePool(16, 16);
  EXPECT_EQ(Call(sub_004E7C8C, {handle}).eax, 0u);
  EXPECT_NE(kernel::AllocationSize(reused), 0u);
  kernel::FreePool(reused);
  kernel::FreePool(never_opened);
}

// Another thread closes the handle while XInputGetState reads the pad (the
// title's pad hook runs in that window): the read answers "not connected"
// and the closed handle stays closed.
std::atomic<uint32_t> g_closing_handle{0};
// Set before the hook is installed, so the hook can tell the test's own read from the watcher's.
std::thread::id g_reader;

// The exchange lets only one call do the close, and the join holds the reader inside its read
// until the close is done. A lock kept across the hook that closing also needs would therefore
// hang here.
void CloseFromAnotherThread(uint32_t port, PadState* state) {
  if (std::this_thread::get_id() != g_reader) return;  // the port watcher
  if (const uint32_t handle = g_closing_handle.exchange(0))
    std::thread([handle] { Call(sub_004E7C8C, {handle}, 4); }).join();
}

TEST_F(XapiTest, AStateReadRacingACloseAnswersNotConnectedAndRecreatesNothing) {
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  const uint32_t handle = Open(0);
  ASSERT_NE(handle, 0u);
  auto* saved = CurrentTitle.on_pad_state;
  g_reader = std::this_thread::get_id();
  g_closing_handle = handle;
  CurrentTitle.on_pad_state = CloseFromAnotherThread;
  Fill(kRecord, 0x5A, 22);
  const uint32_t racing = GetState(handle);
  // Put back before the checks, so the second GetState and later tests run without this hook.
  CurrentTitle.on_pad_state = saved;
  EXPECT_EQ(racing, kNotConnected);
  // The result is the same as for an unplugged pad, but here no last state is written, because the
  // entry that kept it is gone.
  EXPECT_EQ(Bytes(kRecord, 22), std::vector<uint8_t>(22, 0x5A));
  EXPECT_EQ(GetState(handle), kInvalidHandle) << "no entry came back";
}

TEST_F(XapiTest, TheUtilityDriveIsPartitionFive) {
  const Result result = Call(sub_0041F8B7, {1});
  // One argument, so 8 bytes are popped. The call answers 1 for success, and the drive link it
  // made is then looked up in the kernel's table.
  EXPECT_EQ(result.eax, 1u);
  EXPECT_EQ(result.popped, 8u);
  EXPECT_EQ(kernel::LookupLink("\\??\\Z:"), "\\Device\\Harddisk0\\Partition5");
}

// Adds a device map, with the game's folder as one root and a folder beside the test executable as
// the hard disk, so that launch paths can be resolved.
class LaunchTest : public XapiTest {
 protected:
  // This hides the base fixture's static function and the test framework calls only this one, so
  // the base set-up has to be called by hand.
  static void SetUpTestSuite() {
    XapiTest::SetUpTestSuite();
    const std::filesystem::path hdd = support::ExecutablePath().parent_path() / "launch-hdd";
    kernel::InitDeviceMap(test::GameFolder().wstring(), hdd.wstring());
  }
  Result Launch(const std::string& path) {
    // Copies the terminator too. Nothing checks the length: the page ends 0xC00 bytes after kText,
    // so a path may have at most 3071 characters.
    std::memcpy(kernel::GuestBase + kText, path.c_str(), path.size() + 1);
    return Call(sub_0041D3F2, {kText, 0});
  }
};

TEST_F(LaunchTest, OnlyTranslatedImagesInTheGamesFoldersAreLaunched) {
  struct Case {
    const char* path;
    bool launched;
  };
  // The image name must match whole but in either case, `;` may stand before it in place of a
  // backslash, and a bare name is accepted. Drives and devices outside the map are refused even
  // when the name fits.
  const Case cases[] = {
      {"D:\\default.xbe", true},
      {"D:\\DEFAULT.XBE", true},
      {"\\Device\\CdRom0\\default.xbe", true},
      {"\\Device\\Harddisk0\\Partition1\\Game;default.xbe", true},
      {"default.xbe", true},
      {"D:\\other.xbe", false},
      {"D:\\mydefault.xbe", false},
      {"", false},
      // `..` above a device root stays at the root, inside the game's folders.
      {"D:\\..\\..\\default.xbe", true},
      {"\\Device\\Harddisk0\\Partition1\\..\\..\\..\\default.xbe", true},
      {"\\??\\Q:\\default.xbe", false},
      {"C:\\Windows\\default.xbe", false},
      {"\\\\server\\share\\default.xbe", false},
  };
  for (const Case& c : cases) {
    const Result result = Launch(c.path);
    if (c.launched) {
      // The sample library's body of the function answers its address and
      // pops only its return address: it received the call untouched.
      EXPECT_EQ(result.eax, 0x0041D3F2u) << c.path;
      EXPECT_EQ(result.popped, 4u) << c.path;
    } else {
      // The override answered by itself: file not found, with the return address and both
      // arguments popped.
      EXPECT_EQ(result.eax, 2u) << c.path;
      EXPECT_EQ(result.popped, 12u) << c.path;
    }
  }
  // A path the guest does not have reads as empty: refused.
  EXPECT_EQ(Call(sub_0041D3F2, {kUnmapped, 0}).eax, 2u);
  // Before the title has booted a null path is not the dashboard.
  ASSERT_FALSE(TitleHooksInstalled.load());
  // With the title hooks installed this call would end the whole test process, so the assertion
  // before it has to stay first.
  EXPECT_EQ(Call(sub_0041D3F2, {0, 0}).eax, 2u);
}

// Disabled in normal runs because it ends its process; the next test starts it in a child by its
// full name, so the two names must change together. The print is reached only if the call returns.
TEST(Dashboard, DISABLED_QuitsTheProcess) {
  TitleHooksInstalled = true;
  Call(sub_0041D3F2, {0, 0});
  std::printf("still running\n");
}

TEST(Dashboard, ANullPathAfterBootEndsTheProcessWithCodeZero) {
  const test::ChildResult child = test::RunChild("Dashboard.DISABLED_QuitsTheProcess");
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_EQ(child.output.find("still running"), std::string::npos);
  EXPECT_NE(child.log.find("xapi: the title quits to the dashboard, closing"), std::string::npos) << child.log;
  EXPECT_NE(child.log.find("Exit (0)"), std::string::npos) << child.log;
}

// The sample title's controller routine, first with no pad, then with one
// holding A and the left stick up.
TEST(SampleTitle, DISABLED_ReportsPortZero) {
  // A plain test without the PadTest fixture, so it has to start SDL itself before it plugs a pad
  // in.
  InitInput();
  // Finds the routine only in a library already loaded into this process; the assertion below
  // stops the test before a null function is called.
  auto report = reinterpret_cast<Override>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"Varnix.dll"), "PadReport")));
  ASSERT_NE(report, nullptr);
  Call(report, {});
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  pad.SetButton(SDL_GAMEPAD_BUTTON_SOUTH, true);
  pad.SetAxis(SDL_GAMEPAD_AXIS_LEFTY, -32768);
  NextTick();
  const Result result = Call(report, {});
  std::printf("popped %u, rumbles %u\n", result.popped, pad.rumbles.load());
  // The parent test searches this process's log, so pending lines are written out before it exits.
  FlushLog();
}

TEST(SampleTitle, ReadsPrintsRumblesAndEnumerates) {
  const test::ChildResult child = test::RunChild("SampleTitle.DISABLED_ReportsPortZero", true);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_NE(child.output.find("popped 4, rumbles 2"), std::string::npos) << child.output;
  // Lines from both calls, in one log. SDL's vertical axes point down and the guest's up, and the
  // values fit a bitwise complement: -32768 becomes 32767 without overflow, and a right stick at
  // rest reads -1 instead of 0.
  const char* const lines[] = {
      "DbgPrint: sample: controllers in ports 0\r\n",
      "DbgPrint: sample: no controller in port 0\r\n",
      "DbgPrint: sample: controllers in ports 1\r\n",
      "DbgPrint: sample: port 0 holds a controller of sub-type 1\r\n",
      "DbgPrint: sample: port 0 read 0, packet 1, buttons 0, A 255 B 0 X 0 Y 0, triggers 0 0\r\n",
      "DbgPrint: sample: port 0 sticks 0 32767, 0 -1\r\n",
      "DbgPrint: sample: rumble answered 997, status 0\r\n",
      "DbgPrint: sample: port 0 closed\r\n",
  };
  // Each line is searched for on its own, so their order in the log is not checked.
  for (const char* line : lines) EXPECT_NE(child.log.find(line), std::string::npos) << line << child.log;
}

}  // namespace
}  // namespace input_test
