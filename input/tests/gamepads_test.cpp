// The gamepads end to end: SDL's virtual gamepads plugged, moved, rumbled and
// unplugged in this process, read through ReadPadState as the XAPI overrides
// read them. State is read, never event counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "input/tests/pad_fixture.h"
#include "tests/support/guest_setup.h"
#include "title/title_descriptor.h"

namespace input_test {
namespace {

// One input and the complete record it must give. The fields after move mirror PadState, so a row
// also checks that nothing else in the record changed; an empty analog list means eight zeros.
struct MappingCase {
  const char* name;
  void (*move)(VirtualPad& pad);
  uint16_t buttons;
  uint8_t analog[8];
  int16_t thumb_lx, thumb_ly, thumb_rx, thumb_ry;
};

// These lambdas capture nothing, so they convert to the plain function pointer in MappingCase; the
// macro arguments are pasted into the body as constants.
#define BUTTON(sdl) [](VirtualPad& pad) { pad.SetButton(sdl, true); }
#define AXIS(sdl, value) [](VirtualPad& pad) { pad.SetAxis(sdl, value); }
// The read shifts a trigger's axis right by 7 bits: 32767 gives 255, 16384 gives 128, 128 gives 1,
// and 100 is lost and gives 0.
#define TRIGGER(sdl, value) [](VirtualPad& pad) { pad.SetTrigger(sdl, value); }

// A centred pad reads 0 on x and -1 (the complement of 0) on y.
const MappingCase kMapping[] = {
    {"centred", [](VirtualPad&) {}, 0, {}, 0, -1, 0, -1},
    {"d-pad up", BUTTON(SDL_GAMEPAD_BUTTON_DPAD_UP), 0x01, {}, 0, -1, 0, -1},
    {"d-pad down", BUTTON(SDL_GAMEPAD_BUTTON_DPAD_DOWN), 0x02, {}, 0, -1, 0, -1},
    {"d-pad left", BUTTON(SDL_GAMEPAD_BUTTON_DPAD_LEFT), 0x04, {}, 0, -1, 0, -1},
    {"d-pad right", BUTTON(SDL_GAMEPAD_BUTTON_DPAD_RIGHT), 0x08, {}, 0, -1, 0, -1},
    {"start", BUTTON(SDL_GAMEPAD_BUTTON_START), 0x10, {}, 0, -1, 0, -1},
    {"back", BUTTON(SDL_GAMEPAD_BUTTON_BACK), 0x20, {}, 0, -1, 0, -1},
    {"left stick press", BUTTON(SDL_GAMEPAD_BUTTON_LEFT_STICK), 0x40, {}, 0, -1, 0, -1},
    {"right stick press", BUTTON(SDL_GAMEPAD_BUTTON_RIGHT_STICK), 0x80, {}, 0, -1, 0, -1},
    {"A (south)", BUTTON(SDL_GAMEPAD_BUTTON_SOUTH), 0, {255, 0, 0, 0, 0, 0, 0, 0}, 0, -1, 0, -1},
    {"B (east)", BUTTON(SDL_GAMEPAD_BUTTON_EAST), 0, {0, 255, 0, 0, 0, 0, 0, 0}, 0, -1, 0, -1},
    {"X (west)", BUTTON(SDL_GAMEPAD_BUTTON_WEST), 0, {0, 0, 255, 0, 0, 0, 0, 0}, 0, -1, 0, -1},
    {"Y (north)", BUTTON(SDL_GAMEPAD_BUTTON_NORTH), 0, {0, 0, 0, 255, 0, 0, 0, 0}, 0, -1, 0, -1},
    {"black (right shoulder)", BUTTON(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER), 0, {0, 0, 0, 0, 255, 0, 0, 0}, 0, -1, 0, -1},
    {"white (left shoulder)", BUTTON(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER), 0, {0, 0, 0, 0, 0, 255, 0, 0}, 0, -1, 0, -1},
    {"guide maps to nothing", BUTTON(SDL_GAMEPAD_BUTTON_GUIDE), 0, {}, 0, -1, 0, -1},
    {"left trigger full", TRIGGER(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767), 0, {0, 0, 0, 0, 0, 0, 255, 0}, 0, -1, 0, -1},
    {"left trigger half", TRIGGER(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16384), 0, {0, 0, 0, 0, 0, 0, 128, 0}, 0, -1, 0, -1},
    {"left trigger 100", TRIGGER(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 100), 0, {}, 0, -1, 0, -1},
    {"left trigger 128", TRIGGER(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 128), 0, {0, 0, 0, 0, 0, 0, 1, 0}, 0, -1, 0, -1},
    {"right trigger full", TRIGGER(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767), 0, {0, 0, 0, 0, 0, 0, 0, 255}, 0, -1, 0, -1},
    {"right trigger half", TRIGGER(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16384), 0, {0, 0, 0, 0, 0, 0, 0, 128}, 0, -1, 0, -1},
    {"left stick up", AXIS(SDL_GAMEPAD_AXIS_LEFTY, -32768), 0, {}, 0, 32767, 0, -1},
    {"left stick down", AXIS(SDL_GAMEPAD_AXIS_LEFTY, 32767), 0, {}, 0, -32768, 0, -1},
    {"left stick left", AXIS(SDL_GAMEPAD_AXIS_LEFTX, -32768), 0, {}, -32768, -1, 0, -1},
    {"left stick right", AXIS(SDL_GAMEPAD_AXIS_LEFTX, 32767), 0, {}, 32767, -1, 0, -1},
    {"right stick up", AXIS(SDL_GAMEPAD_AXIS_RIGHTY, -32768), 0, {}, 0, -1, 0, 32767},
    {"right stick down", AXIS(SDL_GAMEPAD_AXIS_RIGHTY, 32767), 0, {}, 0, -1, 0, -32768},
    {"right stick left", AXIS(SDL_GAMEPAD_AXIS_RIGHTX, -32768), 0, {}, 0, -1, -32768, -1},
    {"right stick right", AXIS(SDL_GAMEPAD_AXIS_RIGHTX, 32767), 0, {}, 0, -1, 32767, -1},
};

// The y rows rest on the complement used by ReadPadState: -32768 becomes 32767 and 32767 becomes
// -32768. Plain negation would not fit -32768 back into 16 bits, and it would read 0 instead of -1
// at rest.
TEST_F(PadTest, EveryButtonAxisAndTriggerMapsToTheGuestLayout) {
  for (const MappingCase& c : kMapping) {
    SCOPED_TRACE(c.name);
    VirtualPad pad;  // a fresh pad per case: everything else at rest
    // A new pad gets its slot only when a read pumps SDL's queue and finds the added event, so the
    // test polls instead of expecting it at once.
    ASSERT_TRUE(WaitFor([] { return ReadPort(0).connected == 1; }));
    c.move(pad);
    const PadState state = ReadPort(0);
    EXPECT_EQ(state.connected, 1);
    EXPECT_EQ(state.reserved, 0);
    EXPECT_EQ(state.buttons, c.buttons);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state.analog[i], c.analog[i]) << "analog " << i;
    EXPECT_EQ(state.thumb_lx, c.thumb_lx);
    EXPECT_EQ(state.thumb_ly, c.thumb_ly);
    EXPECT_EQ(state.thumb_rx, c.thumb_rx);
    EXPECT_EQ(state.thumb_ry, c.thumb_ry);
    pad.Unplug();
    // Port 0 must be seen empty before the next case. Otherwise the next pad could land in port 1
    // while the old one still answers for port 0.
    ASSERT_TRUE(WaitFor([] { return ReadPort(0).connected == 0; }));
  }
}

// Comparing raw bytes works because PadState has no padding: its fields fill the 20 bytes, and the
// reserved byte is cleared with the rest on each read.
TEST_F(PadTest, AnUnchangedPadReadsTheSameWholeRecordAndAnEmptyPortReadsZeros) {
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ReadPort(0).connected == 1; }));
  // A moved stick and a held button make the compared record differ from one at rest.
  pad.SetAxis(SDL_GAMEPAD_AXIS_LEFTX, 1234);
  pad.SetButton(SDL_GAMEPAD_BUTTON_NORTH, true);
  const PadState first = ReadPort(0), second = ReadPort(0);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  // With no pad in the slot the cleared record stays as it is, so even the y axes are 0 here, not
  // the -1 of a centred pad.
  const PadState empty = ReadPort(1);
  const PadState zeros{};
  EXPECT_EQ(std::memcmp(&empty, &zeros, sizeof empty), 0);
}

TEST_F(PadTest, PadsTakeTheLowestFreePortAndKeepItWhenAnotherLeaves) {
  std::vector<std::unique_ptr<VirtualPad>> pads;
  for (int i = 0; i < 5; ++i) pads.push_back(std::make_unique<VirtualPad>());
  // Bit n stands for port n, so 0xF is ports 0 to 3 in use. The fifth pad cannot show in this
  // mask.
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0xF; }));
  // Which pad sits in port 1: the only one whose button shows there.
  auto port_of = [&](VirtualPad& pad) {
    pad.SetButton(SDL_GAMEPAD_BUTTON_START, true);
    // Stays -1 when no port shows the button, which is how a pad without a slot is recognised.
    int found = -1;
    for (uint32_t port = 0; port < 4; ++port)
      if (ReadPort(port).buttons & 0x10) found = int(port);
    // Released again so that the next pad asked about is the only one holding START.
    pad.SetButton(SDL_GAMEPAD_BUTTON_START, false);
    return found;
  };
  std::vector<int> ports;
  for (auto& pad : pads) ports.push_back(port_of(*pad));
  EXPECT_EQ(ports, (std::vector<int>{0, 1, 2, 3, -1})) << "the fifth pad stays closed";

  pads[0]->Unplug();
  // 0xE is ports 1 to 3: only the slot of the pad that left is emptied.
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0xE; }));
  EXPECT_EQ(port_of(*pads[1]), 1) << "nothing moves up";
  // Its added event was used up while the four slots were full, and a freed slot does not start a
  // new search for waiting pads.
  EXPECT_EQ(port_of(*pads[4]), -1) << "a fifth pad is not picked up later";

  // A new pad brings an added event of its own, and the search for a slot starts from 0, the one
  // just freed.
  VirtualPad late;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0xF; }));
  EXPECT_EQ(port_of(late), 0) << "a pad plugged in later takes the lowest free port";
}

TEST_F(PadTest, HeldFaceButtonsOfAnyPad) {
  VirtualPad first, second;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x3; }));
  EXPECT_EQ(GetHeldPadButtons(), 0u);
  first.SetButton(SDL_GAMEPAD_BUTTON_SOUTH, true);
  second.SetButton(SDL_GAMEPAD_BUTTON_NORTH, true);
  second.SetButton(SDL_GAMEPAD_BUTTON_WEST, true);
  second.SetButton(SDL_GAMEPAD_BUTTON_START, true);  // not a face button
  // Events are pumped at most once per millisecond tick. Without moving on to a new tick, the next
  // call could skip the pump and see the buttons as they were before.
  NextTick();
  // The bits of both pads are joined: 0x1000 from the first, 0x4000 and 0x8000 from the second,
  // 0xD000 together. START has no entry in the face-button table and adds nothing.
  EXPECT_EQ(GetHeldPadButtons(), PadButtonA | PadButtonX | PadButtonY);
  first.SetButton(SDL_GAMEPAD_BUTTON_SOUTH, false);
  second.SetButton(SDL_GAMEPAD_BUTTON_EAST, true);
  NextTick();
  EXPECT_EQ(GetHeldPadButtons(), PadButtonB | PadButtonX | PadButtonY);
}

// The title's hooks see every read and every rumble request.
// Only the test's own reads count: the port watcher reads on its own thread.
struct HookLog {
  // The hooks are plain function pointers without a user argument, so their log has to be static.
  // Calls from threads other than this one are dropped, which also keeps the vectors to a single
  // thread without a lock.
  static inline std::thread::id reader;
  static inline std::vector<uint32_t> pad_ports;
  static inline std::vector<PadState> pad_states;
  static inline std::vector<uint32_t> rumble_ports;
  static void OnPadState(uint32_t port, PadState* state) {
    if (std::this_thread::get_id() != reader) return;
    pad_ports.push_back(port);
    // Copied before the change below, so the log holds the record as the read built it.
    pad_states.push_back(*state);
    // The Y button itself can only read 0 or 255, so a 7 can have come from nowhere but this hook.
    state->analog[3] = 7;  // the hook may rewrite the record
  }
  static void OnRumble(uint32_t port, uint16_t* left, uint16_t* right) {
    if (std::this_thread::get_id() != reader) return;
    rumble_ports.push_back(port);
    *right = uint16_t(*right / 2);  // and change the speeds
  }
};

// Puts the logging hooks into the global title descriptor for one test and gives the earlier ones
// back afterwards, so that other tests do not run with them.
class HookTest : public PadTest {
 protected:
  void SetUp() override {
    PadTest::SetUp();
    saved_pad_ = CurrentTitle.on_pad_state;
    saved_rumble_ = CurrentTitle.on_rumble;
    CurrentTitle.on_pad_state = HookLog::OnPadState;
    CurrentTitle.on_rumble = HookLog::OnRumble;
    HookLog::reader = std::this_thread::get_id();
    // The log is static and outlives a test, so entries of an earlier one are cleared here.
    HookLog::pad_ports.clear();
    HookLog::pad_states.clear();
    HookLog::rumble_ports.clear();
  }
  void TearDown() override {
    CurrentTitle.on_pad_state = saved_pad_;
    CurrentTitle.on_rumble = saved_rumble_;
  }
  void (*saved_pad_)(uint32_t, PadState*) = nullptr;
  void (*saved_rumble_)(uint32_t, uint16_t*, uint16_t*) = nullptr;
};

// SetPadRumble passes both speeds to the hook by address and sends on what it leaves there. The
// hook halves only the right one, so 0x1234 arrives unchanged and 0xFEDC arrives as 0x7F6E;
// swapped motors would show too.
TEST_F(HookTest, RumbleReachesThePadAfterTheTitlesHook) {
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  SetPadRumble(0, 0x1234, 0xFEDC);
  EXPECT_EQ(pad.low_frequency.load(), 0x1234u);
  EXPECT_EQ(pad.high_frequency.load(), 0xFEDCu / 2);
  SetPadRumble(0, 0, 0);
  EXPECT_EQ(pad.low_frequency.load(), 0u);
  EXPECT_EQ(pad.high_frequency.load(), 0u);
  // Taken after the stop request, so one more rumble reaching the pad would change the count.
  const uint32_t rumbles = pad.rumbles.load();
  SetPadRumble(2, 0xFFFF, 0xFFFF);  // an empty port: the hook still hears it
  // The hook runs before the port is checked, so it hears port 9 as well; the range check then
  // keeps 9 from indexing the four slots.
  SetPadRumble(9, 0xFFFF, 0xFFFF);
  EXPECT_EQ(pad.rumbles.load(), rumbles);
  EXPECT_EQ(HookLog::rumble_ports, (std::vector<uint32_t>{0, 0, 2, 9}));
}

TEST_F(HookTest, EveryReadEndsInThePadHookAlsoForAPortAboveThree) {
  VirtualPad pad;
  ASSERT_TRUE(WaitFor([] { return ConnectedPorts() == 0x1; }));
  // The wait above may have logged reads of its own on this thread; only the two reads below
  // should count.
  HookLog::pad_ports.clear();
  HookLog::pad_states.clear();
  PadState state;
  // The record is passed in uninitialised on purpose: the read clears it first, also for a port
  // that does not exist.
  EXPECT_EQ(ReadPadState(&state, 5), &state);
  EXPECT_EQ(state.analog[3], 7) << "the caller gets the hook's record";
  ReadPadState(&state, 0);
  ASSERT_EQ(HookLog::pad_ports, (std::vector<uint32_t>{5, 0}));
  const PadState zeros{};
  EXPECT_EQ(std::memcmp(&HookLog::pad_states[0], &zeros, sizeof zeros), 0) << "port 5 reads no pad";
  EXPECT_EQ(HookLog::pad_states[1].connected, 1);
}

// Started with five pads already there: the first four in SDL's list take
// ports 0 to 3. Runs in a child, where nothing has started SDL yet.
TEST(PadStart, DISABLED_FivePadsPresentAtStart) {
  // Virtual pads need SDL's joystick part running before InitInput, so that InitInput finds them
  // in its opening list and not through later events.
  ASSERT_TRUE(SDL_Init(SDL_INIT_JOYSTICK));
  std::vector<std::unique_ptr<VirtualPad>> pads;
  for (int i = 0; i < 5; ++i) pads.push_back(std::make_unique<VirtualPad>());
  InitInput();
  for (uint32_t port = 0; port < 4; ++port) {
    pads[port]->SetButton(SDL_GAMEPAD_BUTTON_BACK, true);
    // Equality, not a bit test: 0x20 is BACK alone, so a button left held on this pad would fail
    // it.
    EXPECT_EQ(ReadPort(port).buttons, 0x20) << "port " << port;
    pads[port]->SetButton(SDL_GAMEPAD_BUTTON_BACK, false);
  }
  // The fifth pad was refused for want of a slot, so its button must show in none of the four
  // ports.
  pads[4]->SetButton(SDL_GAMEPAD_BUTTON_BACK, true);
  for (uint32_t port = 0; port < 4; ++port) EXPECT_EQ(ReadPort(port).buttons, 0) << "port " << port;
  // The parent test looks for this line. An ASSERT that fails earlier returns before it is
  // printed, so its absence also counts as a failure.
  std::printf("five pads: %s\n", ::testing::Test::HasFailure() ? "wrong" : "right");
}

TEST(PadStart, FivePadsPresentAtStartFillFourPorts) {
  // InitInput lists the pads present only on its first successful start; in a process where input
  // already runs it would return at once and test nothing.
  const support::ChildRun run = support::RunTestInChild("PadStart.DISABLED_FivePadsPresentAtStart", {});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  // The exit code alone is not enough: a child whose filter matched no test could also end with 0,
  // but it would not print this line.
  EXPECT_NE(run.output.find("five pads: right"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace input_test
