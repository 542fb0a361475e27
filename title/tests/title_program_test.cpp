// The title layer on the whole program and the shared guest world: the start
// and boot hooks, the pad hook with its input scripts, live file and intro
// skip, the vertical-blank predicate, the game-function replacements, the
// menu synchronisation and the profiler.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gpu/graphics_settings.h"
#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "kernel/devices.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"
#include "tests/runtime/guest_environment.h"
#include "tests/support/guest_setup.h"
#include "title/gui_injection.h"
#include "title/pad_filter.h"
#include "title/profiler.h"
#include "title/title_descriptor.h"
#include "title/title_settings.h"

extern "C" {
// These take the guest registers and the base of guest memory. Arguments are read from the guest
// stack and the answer goes into eax, which is what Call below sets up and reads back.
void sub_004BCD4F(X86Context&, uint8_t*);
void sub_004BCF3C(X86Context&, uint8_t*);
void sub_00241B70(X86Context&, uint8_t*);
void sub_00242500(X86Context&, uint8_t*);
void sub_00242570(X86Context&, uint8_t*);
void sub_00170B30(X86Context&, uint8_t*);
void sub_001BC4A0(X86Context&, uint8_t*);
void sub_0001A900(X86Context&, uint8_t*);
void sub_001BD740(X86Context&, uint8_t*);
// These two answer with a host bool and do not return through the guest stack, so the tests call
// them directly and not through Call.
bool VarnixFlip(X86Context&, uint8_t*);
bool VarnixGpuIdle(X86Context&, uint8_t*);
}

namespace title_test {
namespace {

namespace fs = std::filesystem;
using kernel::ReadGuest32;
using kernel::WriteGuest32;
using Override = void (*)(X86Context&, uint8_t*);

constexpr uint32_t kReturnAddress = 0x0001102E;

// `popped` counts the bytes the routine took off the guest stack, the 4 of the return address
// included. It shows whether a routine drops its own arguments or leaves them to its caller.
struct Result {
  uint32_t eax;
  uint32_t popped;
};

// The context is taken by value: registers a test sets beforehand, such as ecx for a method's
// object, go in, while changes to them stay in here. Only eax and the popped bytes come back.
Result Call(Override function, std::initializer_list<uint32_t> args, X86Context ctx = test::FreshContext()) {
  const std::vector<uint32_t> values(args);
  const support::ExportCall call = support::CallFunction(ctx, function, values.data(), values.size(), kReturnAddress);
  return {call.eax, call.popped};
}

// Commits the guest page that holds `address` (the game's fixed words).
void Commit(uint32_t address) {
  uint32_t base = address & ~0xFFFu, size = 0x1000;
  // Tests share the guest world, and several of their words lie in one page: 0x0055C450,
  // 0x0055C464 and 0x0055C4F8 are all in 0x0055C000. A page that is already there is kept with its
  // contents, so a test must write the words it relies on.
  if (kernel::IsGuestAddressValid(base)) return;
  ASSERT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
}

// Copies the bytes, since guest memory holds no float object that a cast pointer could lawfully
// read.
float ReadFloat(uint32_t address) {
  float value;
  std::memcpy(&value, kernel::GuestBase + address, 4);
  return value;
}
void WriteFloat(uint32_t address, float value) { std::memcpy(kernel::GuestBase + address, &value, 4); }

// ---- Start and boot hooks ----

TEST(TitleHooks, StartInstallsTheObserverAndForcesTheWidescreenChoice) {
  const struct {
    int32_t setting;
    int forced;
  } cases[] = {{1, 0}, {2, 1}, {0, -1}};
  const int32_t saved = WidescreenSetting;
  for (const auto& c : cases) {
    // Back to "not forced" before each row. Otherwise the last row, setting 0, would still see the
    // 1 that setting 2 forced.
    ForcedWidescreen = -1;
    WidescreenSetting = c.setting;
    OnTitleStart();
    EXPECT_EQ(ForcedWidescreen, c.forced) << c.setting;
  }
  WidescreenSetting = saved;
  ForcedWidescreen = -1;
  // Checked after three starts: starting repeatedly leaves the same observer in place.
  EXPECT_EQ(kernel::FileOpenObserver, &ObserveIntroVideoOpen);
}

// Only the keys that index a table or divide have a range; the others take
// every value the settings file's whole-number rule takes, and their users clamp.
TEST(TitleHooks, TheTitlesKeysKeepEveryValueTheirUsersHandle) {
  // The variables, `defaults` and `saved` run in parallel by index, so a new key needs its entry
  // at the same place in each and a larger count in the loops.
  int32_t* const variables[] = {&WidescreenSetting, &gpu::UpscalerMode, &gpu::UpscalePreset, &FovSetting,
                                &gpu::HdrBrightness};
  const int32_t defaults[] = {0, 0, 2, 80, 200};
  int32_t saved[5];
  for (int i = 0; i < 5; ++i) saved[i] = *variables[i];
  struct Case {
    const char* text;
    int32_t* variable;
    int32_t expected;
    size_t problems;
  } cases[] = {
      {"hdr_brightness = 1000", &gpu::HdrBrightness, 1000, 0},
      {"hdr_brightness = 10000", &gpu::HdrBrightness, 10000, 0},
      {"hdr_brightness = 0", &gpu::HdrBrightness, 0, 0},
      {"hdr_brightness = -1", &gpu::HdrBrightness, 200, 1},
      {"fov = 30", &FovSetting, 30, 0},
      {"fov = 200", &FovSetting, 200, 0},
      {"fov = 1.5", &FovSetting, 80, 1},
      {"widescreen = 2", &WidescreenSetting, 2, 0},
      {"widescreen = 3", &WidescreenSetting, 0, 1},
      {"upscaler = 7", &gpu::UpscalerMode, 0, 1},
      {"upscale_preset = 3", &gpu::UpscalePreset, 3, 0},
      {"upscale_preset = 9", &gpu::UpscalePreset, 2, 1},
  };
  for (const Case& c : cases) {
    // Every row starts from the defaults, so a refused value shows as the default together with
    // one problem: "hdr_brightness = -1" ends at 200. Without this, an accepted value of an
    // earlier row could pass for a result.
    for (int i = 0; i < 5; ++i) *variables[i] = defaults[i];
    Settings settings;
    std::vector<std::string> problems;
    ReadSettingsTable(toml::parse(c.text), settings, CurrentTitle.settings_keys, problems);
    EXPECT_EQ(*c.variable, c.expected) << c.text;
    EXPECT_EQ(problems.size(), c.problems) << c.text;
  }
  for (int i = 0; i < 5; ++i) *variables[i] = saved[i];
}

TEST(TitleHooks, InstallSetsTheRedirectAndTheFlag) {
  InstallTitleHooks();
  EXPECT_EQ(kernel::FilePathRedirect, &RedirectGuiDataFile);
}

TEST(TitleHooks, TheVerticalBlankIsPacedWhileAFrameWaitsAndFewBlanksWereCounted) {
  // Must come before the two Commit calls: it checks that the predicate answers false, and does
  // not fault, while the words it reads have no memory behind them.
  EXPECT_FALSE(IsVblankRelaxed()) << "without the game's words in memory";
  Commit(0x00557A58);
  Commit(0x0053BFE4);
  // Relaxed means a non-zero queue word and fewer than 2 blanks. The queue word counts as non-zero
  // even with its top bit set, while the blanks are signed, so -5 is few.
  const struct {
    uint32_t queued;
    int32_t blanks;
    bool relaxed;
  } cases[] = {{1, 0, true}, {1, 1, true}, {1, 2, false}, {0, 0, false}, {0x80000000u, -5, true}, {7, 100, false}};
  for (const auto& c : cases) {
    WriteGuest32(0x00557A58, c.queued);
    WriteGuest32(0x0053BFE4, uint32_t(c.blanks));
    EXPECT_EQ(IsVblankRelaxed(), c.relaxed) << c.queued << " " << c.blanks;
  }
  // Leaves no frame waiting, so the predicate answers false in later tests.
  WriteGuest32(0x00557A58, 0);
}

// ---- The pad hook ----

PadState Read(uint32_t port) {
  // Starts from zeros, so whatever a test finds set was put there by the filter.
  PadState state = {};
  FilterPadState(port, &state);
  return state;
}

TEST(PadHook, PortZeroAlwaysReportsAPadAndOtherPortsPassUnchanged) {
  EXPECT_EQ(Read(0).connected, 1);
  for (uint32_t port = 1; port < 4; ++port) {
    const PadState state = Read(port);
    const PadState zero = {};
    EXPECT_EQ(std::memcmp(&state, &zero, sizeof zero), 0) << port;
  }
}

TEST(PadHook, AnIntroVideoOpenHoldsStartFrom250To499Milliseconds) {
  const bool saved = SkipIntroSetting;
  SkipIntroSetting = false;
  EXPECT_FALSE(ObserveIntroVideoOpen("D:\\Content\\Videos\\QMT.xmv"));
  // Long enough to bring the read into the 250 to 499 ms window, where START would be down if the
  // open had been noted.
  Sleep(300);
  EXPECT_EQ(Read(0).buttons & 0x10, 0) << "skip_intro off: no START";

  SkipIntroSetting = true;
  // A video that is not an intro must not start the window. The observer answers false here too,
  // as it does for the intro paths.
  EXPECT_FALSE(ObserveIntroVideoOpen("\\Device\\CdRom0\\content\\videos\\other.xmv"));
  // Taken before the open that starts the window, so `elapsed` can only run slightly ahead of the
  // filter's own count. The margins in the loop absorb that and the time between a read and its
  // clock reading.
  const uint64_t opened = SteadyMilliseconds();
  EXPECT_FALSE(ObserveIntroVideoOpen("D:\\Content\\Videos\\QMT.xmv")) << "the open goes on";
  bool early = false, held = false, late = false;
  for (;;) {
    const PadState state = Read(0);
    const uint64_t elapsed = SteadyMilliseconds() - opened;
    const bool start = (state.buttons & 0x10) != 0;
    // Reads near the window's edges may straddle them: judged well inside.
    if (elapsed < 240) early |= start;
    // One pressed read inside the window is enough, as the machine may delay single reads. Presses
    // before or after it are collected instead, and a single one fails the test.
    if (elapsed >= 260 && elapsed <= 480 && start) held = true;
    if (elapsed >= 520) late |= start;
    EXPECT_EQ(Read(1).buttons, 0);
    if (elapsed > 600) break;
    Sleep(5);
  }
  EXPECT_FALSE(early);
  EXPECT_TRUE(held);
  EXPECT_FALSE(late);
  SkipIntroSetting = saved;
}

// Reads pad 0 as the input script and the live file drive it.
TEST(PadHook, DISABLED_ScriptAndLiveFile) {
  // Disabled so that a normal run passes it by. RunScript starts it in a child process with the
  // script, its time zero and the live file in the environment, then the tests look for these
  // printed lines in the child's output.
  const PadState first = Read(0);
  std::printf("script: buttons %X A %u ly %d\n", first.buttons, first.analog[0], first.thumb_ly);
  // RunScript sets this variable for each child. It has to be set, because a path cannot be built
  // from a null pointer.
  const fs::path live = fs::path(_wgetenv(L"VARNIX_INPUT_LIVE"));
  if (const wchar_t* word = _wgetenv(L"TEST_LIVE_WORD")) {
    // The stream is a temporary and closes at the end of this statement, so the word is completely
    // written before the pad is read again.
    std::wofstream(live) << word << L"\n";
    Sleep(60);
    const PadState state = Read(0);
    std::printf("live: rx %d B %u, file %s\n", state.thumb_rx, state.analog[1], fs::exists(live) ? "kept" : "gone");
    // Longer than the 300 ms of a button word and shorter than the 2000 ms of a stick word. The
    // last read therefore finds B released but TURN still holding.
    Sleep(400);
    const PadState later = Read(0);
    std::printf("later: rx %d B %u\n", later.thumb_rx, later.analog[1]);
  }
  // Writes out the pending log lines before the child ends, since the parent looks for them as
  // well.
  FlushLog();
}

// `live_left` tells whether something still exists at the live path after the child has ended: a
// word that was read is deleted, a folder stays.
struct ScriptRun {
  std::string output;
  bool live_left;
};

// An empty `script` writes no file although the variable still names one, which is how the
// missing-script case is made. A null `t0` leaves the start of script time to the first read, and
// a null `word` skips the live part of the child.
ScriptRun RunScript(const std::string& script, const wchar_t* t0, const wchar_t* word, bool live_is_folder = false) {
  const fs::path folder = support::ExecutablePath().parent_path() / "title-scripts";
  // Clears what an earlier run left behind. An old script would defeat the missing-script case,
  // and an old folder at the live path would block writing the word.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path script_path = folder / "script.txt";
  // Binary mode keeps the line ends exactly as the test wrote them.
  if (!script.empty()) std::ofstream(script_path, std::ios::binary) << script;
  const fs::path live = folder / "live.txt";
  if (live_is_folder) fs::create_directories(live);
  // The pointers handed over belong to `script_path` and `live`, so both must stay alive until the
  // child has run.
  const support::ChildRun run = support::RunTestInChild(
      "PadHook.DISABLED_ScriptAndLiveFile", {{L"VARNIX_INPUT_SCRIPT", script_path.c_str()},
                                            {L"VARNIX_INPUT_T0", t0},
                                            {L"VARNIX_INPUT_LIVE", live.c_str()},
                                            {L"TEST_LIVE_WORD", word},
                                            {L"XBE_VERBOSE", L"1"}});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  return {run.output, fs::exists(live)};
}

// Uses the wall clock since the epoch because the child is another process and has to measure from
// the same zero.
std::wstring MillisecondsAgo(int64_t ms) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return std::to_wstring(now - ms);
}

TEST(PadHook, AScriptPressesByWallClockTimeAndALiveWordActsOnce) {
  const std::string script =
      "# a comment\n0 30 START\n0 30 LS_UP\n30 600 A\n30 600 LS_DOWN\nbad line\n0 5 JUMP\n";
  // Script time zero lies 40 s back: the second half holds.
  ScriptRun run = RunScript(script, MillisecondsAgo(40000).c_str(), L"TURN");
  EXPECT_NE(run.output.find("input script: 4 steps from "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("input script: line 6 skipped: \"bad line\" is not \"start end NAME\""),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("input script: line 7 skipped: no input is named \"JUMP\""), std::string::npos)
      << run.output;
  // At 40 s the steps from 0 to 30 are over, so START is up, and those from 30 to 600 hold A and
  // the stick down. The child prints in text mode, which is why the "\n" of its format arrives as
  // "\r\n".
  EXPECT_NE(run.output.find("script: buttons 0 A 255 ly -32768\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("live: rx 32767 B 0, file gone\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("later: rx 32767 B 0\r\n"), std::string::npos) << "TURN lasts 2 s" << run.output;
  // Without T0 the script starts at the first read.
  run = RunScript(script, nullptr, L"B");
  // Script time has only just begun, so the 0 to 30 steps hold this time. The child prints the
  // buttons in hexadecimal: "10" is START, 0x10.
  EXPECT_NE(run.output.find("script: buttons 10 A 0 ly 32767\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("live: rx 0 B 255, file gone\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("later: rx 0 B 0\r\n"), std::string::npos) << "B lasts 300 ms" << run.output;
}

TEST(PadHook, ManyBadScriptLinesAreLoggedUpToACount) {
  std::string script = "0 1 A\n";
  for (int i = 0; i < 25; ++i) script += "0 1 JUMP\n";
  const ScriptRun run = RunScript(script, nullptr, nullptr);
  EXPECT_NE(run.output.find("input script: line 21 skipped: "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("input script: line 22 skipped: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("input script: 5 more bad lines skipped"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("input script: 1 steps from "), std::string::npos) << run.output;
}

TEST(PadHook, AMissingScriptIsLoggedAndALiveFolderIsLeftAlone) {
  // Combines two failures in one run: no script file, and a folder where the live file should be.
  // The pad must still answer, with nothing pressed.
  const ScriptRun run = RunScript("", nullptr, nullptr, true);
  EXPECT_NE(run.output.find("input script: cannot open "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("script: buttons 0 A 0 ly 0\r\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("is not a regular file, not read"), std::string::npos) << run.output;
  // The folder is neither read as a word nor removed the way a live file is.
  EXPECT_TRUE(run.live_left);
}

// ---- Game-function replacements ----

TEST(GameFunctions, TheRemovedRoutinesAnswerOneAndPopTheirArguments) {
  Result r = Call(sub_004BCD4F, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(r.eax, 1u);
  // Seven arguments and the return address are 8 * 4 = 32 bytes. The routine must drop exactly
  // these itself, or the guest caller would go on with a shifted stack.
  EXPECT_EQ(r.popped, 32u);
  r = Call(sub_004BCF3C, {9});
  EXPECT_EQ(r.eax, 1u);
  EXPECT_EQ(r.popped, 8u);
}

TEST(GameFunctions, FlipAndIdleLeaveTheStackAlone) {
  Commit(0x0055C464);
  WriteGuest32(0x0055C464, 0);
  X86Context ctx = test::FreshContext();
  const X86Context before = ctx;
  EXPECT_TRUE(VarnixFlip(ctx, kernel::GuestBase));
  // Compares the whole context, so a change to a single register by the flip would show.
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << "registers unchanged";
  // A non-zero value beforehand, so the 0 expected below must have been written by the call.
  ctx.eax = 77;
  EXPECT_TRUE(VarnixGpuIdle(ctx, kernel::GuestBase));
  EXPECT_EQ(ctx.eax, 0u);
  // An unchanged esp means that not even a return address is popped, unlike the routines that go
  // through Call.
  EXPECT_EQ(ctx.esp, before.esp);
}

TEST(GameFunctions, SerialisedRoutinesRunTheGamesBody) {
  Commit(0x0055C450);
  // A non-zero word here means that a buffer is free. With 0, the second routine would have to
  // wait.
  WriteGuest32(0x0055C450, 1);
  Result r = Call(sub_00241B70, {});
  // The game's bodies in this program leave their own address in eax, so this value shows that the
  // replacement went on to the original routine. Later tests use the same sign.
  EXPECT_EQ(r.eax, 0x00241B70u);
  EXPECT_EQ(r.popped, 4u);
  r = Call(sub_00242570, {});
  EXPECT_EQ(r.eax, 0x00242570u) << "a free buffer: no wait";
  EXPECT_EQ(r.popped, 4u);
}

TEST(GameFunctions, TheBufferWaitEndsSoonAfterABufferIsFree) {
  Commit(0x0055C450);
  Commit(0x0055C4F8);
  Commit(0x002F3940 + 0x14);
  WriteFloat(0x002F3940 + 0x14, 0.5f);
  const double before = 3.0;
  // The clock is a double in guest memory. It gets a known value, 3.0, which is compared again
  // after the call.
  std::memcpy(kernel::GuestBase + 0x0055C4F8, &before, 8);
  WriteGuest32(0x0055C450, 1);
  const auto t0 = std::chrono::steady_clock::now();
  Result r = Call(sub_00242500, {});
  EXPECT_EQ(r.popped, 4u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100)) << "a free buffer: at once";
  double after;
  std::memcpy(&after, kernel::GuestBase + 0x0055C4F8, 8);
  EXPECT_EQ(after, before) << "the game's clock (the sample's body) did not move";

  // No buffer is free from here on. This has to be written before the thread starts, or it could
  // wipe out the 1 the thread writes and the call would wait on.
  WriteGuest32(0x0055C450, 0);
  std::thread freer([] {
    Sleep(50);
    WriteGuest32(0x0055C450, 1);
  });
  // The clock starts after the thread, so a little of its 50 ms may already be gone. That is why
  // the lower bound is 45 ms; the upper one leaves room for a busy machine.
  const auto t1 = std::chrono::steady_clock::now();
  r = Call(sub_00242500, {});
  const auto waited = std::chrono::steady_clock::now() - t1;
  // Needed before `freer` goes out of scope: destroying a joinable std::thread ends the program.
  freer.join();
  EXPECT_EQ(r.popped, 4u);
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST(GameFunctions, TheFieldOfViewFollowsTheSetting) {
  const uint32_t request = support::PoolBlock(64), answer = support::PoolBlock(16);
  const int32_t saved = FovSetting;
  // `type` is the request's first word, `result` the guest address of its answer (+40) and `check`
  // the word at +44; `answer_word` is the answer's first word. The value is scaled only for type
  // 36, check 316 and answer word 0. Three rows change one of these each and expect 70 to stay 70.
  struct Case {
    uint32_t type, result, check, answer_word;
    int32_t fov;
    float value, expected;
  };
  const Case cases[] = {
      {36, answer, 316, 0, 100, 70.0f, 87.5f},  {36, answer, 316, 0, 120, 150.0f, 160.0f},
      {36, answer, 316, 0, 80, 70.0f, 70.0f},   {36, answer, 316, 0, 140, 1.0f, 1.0f},
      {37, answer, 316, 0, 100, 70.0f, 70.0f},  {36, answer, 317, 0, 100, 70.0f, 70.0f},
      {36, answer, 316, 1, 100, 70.0f, 70.0f},
      // Settings beyond the scaling's range scale as its ends do.
      {36, answer, 316, 0, 30, 80.0f, 50.0f},   {36, answer, 316, 0, 200, 80.0f, 140.0f},
  };
  for (const Case& c : cases) {
    // Both records are written again for each row, because scaling replaces the float at answer +
    // 4 in place and the next row would otherwise scale it twice.
    WriteGuest32(request, c.type);
    WriteGuest32(request + 40, c.result);
    WriteGuest32(request + 44, c.check);
    WriteGuest32(answer, c.answer_word);
    WriteFloat(answer + 4, c.value);
    FovSetting = c.fov;
    const Result r = Call(sub_00170B30, {request});
    EXPECT_EQ(r.eax, 0x00170B30u);
    // Only the return address is popped: this routine leaves its one argument to its caller,
    // unlike the removed routines above.
    EXPECT_EQ(r.popped, 4u);
    EXPECT_EQ(ReadFloat(answer + 4), c.expected) << c.type << " " << c.check << " " << c.fov << " " << c.value;
  }
  // A null request must be noticed before its answer address at +40 is looked up.
  EXPECT_EQ(Call(sub_00170B30, {0}).popped, 4u) << "no request: the game's routine alone";
  FovSetting = saved;
}

// ---- Menu synchronisation ----

// The game's option registry, as two methods of a guest object.
std::map<std::string, int32_t> g_registry;
std::string GuestText(uint32_t address) { return reinterpret_cast<const char*>(kernel::GuestBase + address); }

void GetRegistry(X86Context& ctx, uint8_t*) {  // holder's method: one argument
  // ecx holds the object, as for the game's methods. Its first word is its method table, and this
  // table also carries the registry's address at 0x200, where MakeMenuWorld put it.
  ctx.eax = ReadGuest32(ReadGuest32(ctx.ecx) + 0x200);
  // Drops the return address and one argument, 4 + 4 bytes. A callback has to do this by hand,
  // since it stands in for a guest routine that returns and cleans up its own stack.
  ctx.esp += 8;
}
// On entry esp points at the return address, so the key is at +4 and the default at +8. A key that
// was never written answers with the caller's default and is not added to the map; then 4 + 3 * 4
// = 16 bytes are popped.
void ReadOption(X86Context& ctx, uint8_t*) {  // (key, default, 1)
  const std::string key = GuestText(ReadGuest32(ctx.esp + 4));
  const auto found = g_registry.find(key);
  ctx.eax = uint32_t(found != g_registry.end() ? found->second : int32_t(ReadGuest32(ctx.esp + 8)));
  ctx.esp += 16;
}
// Adds the key or replaces its value, then pops the return address and two arguments, 4 + 2 * 4 =
// 12 bytes.
void WriteOption(X86Context& ctx, uint8_t*) {  // (key, value)
  g_registry[GuestText(ReadGuest32(ctx.esp + 4))] = int32_t(ReadGuest32(ctx.esp + 8));
  ctx.esp += 12;
}

// Guest addresses, not host pointers. The update reaches the registry step by step, from object to
// holder to registry.
struct MenuWorld {
  uint32_t object, holder, registry;
};

// Builds the chain the update follows: the holder's address at object + 20, its method at table
// offset 0x6C for the registry, then the registry's methods at 0x18C to read and 0x134 to write.
// The callbacks are registered first, as guest code can only call a guest address.
MenuWorld MakeMenuWorld() {
  MenuWorld w{support::PoolBlock(64), support::PoolBlock(16), support::PoolBlock(16)};
  const uint32_t holder_table = support::PoolBlock(0x210), registry_table = support::PoolBlock(0x200);
  WriteGuest32(w.object + 20, w.holder);
  WriteGuest32(w.holder, holder_table);
  WriteGuest32(holder_table + 0x6C, x86_register_callback(GetRegistry));
  WriteGuest32(holder_table + 0x200, w.registry);
  WriteGuest32(w.registry, registry_table);
  WriteGuest32(registry_table + 0x18C, x86_register_callback(ReadOption));
  WriteGuest32(registry_table + 0x134, x86_register_callback(WriteOption));
  return w;
}

// The update is a method without stack arguments: its object travels in ecx.
Result MenuUpdate(uint32_t object) {
  X86Context ctx = test::FreshContext();
  ctx.ecx = object;
  return Call(sub_0001A900, {}, ctx);
}

TEST(MenuSync, UpdatesPushTheSettingsAndAConfirmedChangeTakesTheRegistryOver) {
  const MenuWorld w = MakeMenuWorld();
  const std::string saved_path = PatchedGuiFilePath;
  // `settings` is a reference to the live settings and `saved_settings` a copy, so the assignment
  // at the end puts everything back.
  Settings& settings = GetSettings();
  const Settings saved_settings = settings;
  const int32_t saved_fov = FovSetting, saved_brightness = gpu::HdrBrightness;

  // Without the options pages nothing is synchronised.
  PatchedGuiFilePath.clear();
  g_registry.clear();
  // The empty path means that there are no options pages. The game's routine must still run, but
  // the registry stays untouched.
  Result r = MenuUpdate(w.object);
  EXPECT_EQ(r.eax, 0x0001A900u) << "the game's routine ran";
  EXPECT_TRUE(g_registry.empty());

  PatchedGuiFilePath = "patched.xcr";
  FovSetting = 100;
  settings.render_percent = 150;
  gpu::HdrBrightness = 300;
  r = MenuUpdate(w.object);
  EXPECT_EQ(r.popped, 4u);
  // One update writes 11 options. They are menu positions rather than the values themselves: a
  // field of view of 100 is 6, 150 percent is 3 and a brightness of 300 is 4.
  EXPECT_EQ(g_registry.size(), 11u);
  EXPECT_EQ(g_registry["XALT_FOV"], 6);
  EXPECT_EQ(g_registry["XALT_RESSCALE"], 3);
  EXPECT_EQ(g_registry["XALT_HDRBRIGHT"], 4);

  // The game's menu changes them; an update without a confirmed event pushes them back.
  g_registry["XALT_FOV"] = 10;
  // Without a confirmed event the settings win: the 10 in the registry is overwritten and never
  // reaches FovSetting.
  MenuUpdate(w.object);
  EXPECT_EQ(g_registry["XALT_FOV"], 6);
  EXPECT_EQ(FovSetting, 100);

  // A confirmed change (0xE3: the low bit is masked off) is taken over, clamped.
  const uint32_t event = support::PoolBlock(16);
  WriteGuest32(event, 3);
  // With the low bit masked off, 0xE3 is 0xE2, the code that confirms a change. 0xE4 further down
  // keeps a different value after the mask.
  WriteGuest32(event + 8, 0xE3);
  // This call only notes that a change was confirmed. The registry is read by the next update, so
  // the values written after it still count.
  EXPECT_EQ(Call(sub_001BC4A0, {event}).eax, 0x001BC4A0u);
  g_registry["XALT_FOV"] = 10;
  g_registry["XALT_RESSCALE"] = -5;
  g_registry["XALT_HDRBRIGHT"] = 99;
  // Takes over and corrects in one go: -5 becomes position 0 and 50 percent, 99 becomes position 6
  // and a brightness of 400. The corrected positions are written back to the registry.
  MenuUpdate(w.object);
  EXPECT_EQ(FovSetting, 120);
  EXPECT_EQ(settings.render_percent, 50u);
  EXPECT_EQ(gpu::HdrBrightness, 400);
  EXPECT_EQ(g_registry["XALT_HDRBRIGHT"], 6);
  EXPECT_EQ(g_registry["XALT_RESSCALE"], 0);
  // The file is read right after the update, so taking the values over must also have saved them
  // by then.
  std::ifstream toml(GetDataFolder() / "settings.toml");
  const std::string text((std::istreambuf_iterator<char>(toml)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("fov = 120"), std::string::npos) << text;

  // Other events do not; the next update is a push again.
  WriteGuest32(event + 8, 0xE4);
  Call(sub_001BC4A0, {event});
  g_registry["XALT_FOV"] = 0;
  MenuUpdate(w.object);
  // The 0 in the registry was not taken over: one confirmed event is good for a single update.
  EXPECT_EQ(FovSetting, 120);

  PatchedGuiFilePath = saved_path;
  settings = saved_settings;
  FovSetting = saved_fov;
  gpu::HdrBrightness = saved_brightness;
  std::error_code ignored;
  // The update created this file. It is removed so that the test's values are not read later, and
  // the error code keeps a missing file from throwing.
  fs::remove(GetDataFolder() / "settings.toml", ignored);
}

// Writes one character through the game's cell routine as the game calls it.
void WriteCharacter(uint32_t menu, uint32_t row, uint32_t column, char c, uint32_t third = 1) {
  X86Context ctx = test::FreshContext();
  // The cell routine takes the column in eax and the row in ecx; the other four values go on the
  // stack. Swapping the two would write to another cell without an error.
  ctx.eax = column;
  ctx.ecx = row;
  Call(sub_001BD740, {menu, uint32_t(uint8_t(c)), third, 0x1FF}, ctx);
}

// The rows begin 276 bytes into the menu and are 120 bytes apart: row 16 starts at 276 + 1920 =
// 2196.
uint32_t RowAt(uint32_t menu, uint32_t row) { return menu + 276 + 120 * row; }

// The text in the cells of a menu row from a column on, up to the first empty cell.
std::string RowText(uint32_t menu, uint32_t row, uint32_t column) {
  std::string text;
  for (; column < 40; ++column) {
    uint16_t c;
    // A row is made of 20 groups of 6 bytes: 2 bytes for the group, then two 16-bit cells. Column
    // 7 is the second cell of group 3, at 3 * 6 + 2 + 2 = 22. The loop's limit of 40 columns is
    // one full row.
    std::memcpy(&c, kernel::GuestBase + RowAt(menu, row) + 6 * (column / 2) + 2 + 2 * (column % 2), 2);
    if (c == 0) break;
    text += char(c);
  }
  return text;
}

TEST(MenuSync, TheModeLineShowsTheDisplayStateWhileTheMenuStillShowsIt) {
  const MenuWorld w = MakeMenuWorld();
  const std::string saved_path = PatchedGuiFilePath;
  Settings& settings = GetSettings();
  const Settings saved_settings = settings;
  const int32_t saved_upscaler = gpu::UpscalerMode, saved_preset = gpu::UpscalePreset;
  PatchedGuiFilePath = "patched.xcr";
  // The options page's "Mode:" text: row 16 from column 0, every group a text group.
  const uint32_t menu = support::PoolBlock(276 + 120 * 22);
  // The menu record's first word. The test changes it at the end to make the record look like
  // another menu.
  WriteGuest32(menu, 0xABCD);
  const uint32_t row = 16, column = 0;
  // Marks 40 groups, 20 in row 16 and 20 in row 17, because the second half of the state is
  // written to the row below.
  for (uint32_t g = 0; g < 40; ++g) kernel::GuestBase[RowAt(menu, row) + 6 * (g % 20) + 120 * (g / 20)] = 2;

  settings.render_percent = 150;
  settings.display_mode = DisplayWindowed;
  gpu::UpscalerMode = 1;
  gpu::UpscalePreset = 2;
  // An 'M' elsewhere first, then a restart at the real line; a third argument of 0 never starts one.
  WriteCharacter(menu, row, column, 'M', 0);
  // This noted start at column 6 must be given up when the M at column 0 follows, or the state
  // would be written at the wrong place.
  WriteCharacter(menu, row, 6, 'M');
  WriteCharacter(menu, row, column, 'M');
  for (int i = 1; i < 5; ++i) WriteCharacter(menu, row, column + i, "Mode:"[i]);
  // The test wrote only "Mode:"; the rest appeared once the colon completed the word. Upscaler 1
  // with preset 2 reads "FSR Quality" on the next row.
  EXPECT_EQ(RowText(menu, row, column), "Mode: 150%, Windowed,");
  EXPECT_EQ(RowText(menu, row + 1, column), "FSR Quality");

  // Every update writes the state as it is now over the rows as the game left them.
  struct Case {
    // The last two rows go beyond the known values. Display mode 7 reads as Fullscreen, upscaler 9
    // like 2 as XeSS, preset 11 as Full Size, and -4 like 0 as Performance.
    uint32_t percent, display_mode;
    int32_t upscaler, preset;
    const char* first;
    const char* second;
  } cases[] = {
      {100, DisplayBorderless, 0, 2, "Mode: 100%, Windowed Fullscreen,", "Upscaler Off"},
      {50, DisplayFullscreen, 2, 0, "Mode: 50%, Fullscreen,", "XeSS Performance"},
      {75, 7, 9, 11, "Mode: 75%, Fullscreen,", "XeSS Full Size"},
      {200, DisplayWindowed, 1, -4, "Mode: 200%, Windowed,", "FSR Performance"},
  };
  for (const Case& c : cases) {
    settings.render_percent = c.percent;
    settings.display_mode = c.display_mode;
    gpu::UpscalerMode = c.upscaler;
    gpu::UpscalePreset = c.preset;
    // Byte 60 is the start of group 10, which holds column 20. Each of the first lines reaches
    // that column, so a cell left at 0x77 would show in RowText.
    std::memset(kernel::GuestBase + RowAt(menu, row) + 60, 0x77, 8);  // the game drew over the rows
    MenuUpdate(w.object);
    EXPECT_EQ(RowText(menu, row, column), c.first);
    EXPECT_EQ(RowText(menu, row + 1, column), c.second);
  }

  // Another glyph in the noted cell, or a changed menu record: left alone.
  const uint32_t cell = RowAt(menu, row) + 2;
  kernel::GuestBase[cell] = 'X';
  std::memset(kernel::GuestBase + RowAt(menu, row) + 60, 0x77, 8);
  MenuUpdate(w.object);
  // The 0x77 is still there, so the update wrote nothing once the M was gone.
  EXPECT_EQ(kernel::GuestBase[RowAt(menu, row) + 60], 0x77);
  // The M comes back, so that in the next update the changed first word of the menu is the only
  // thing that differs.
  kernel::GuestBase[cell] = 'M';
  WriteGuest32(menu, 0xABCE);
  MenuUpdate(w.object);
  EXPECT_EQ(kernel::GuestBase[RowAt(menu, row) + 60], 0x77);
  PatchedGuiFilePath = saved_path;
  settings = saved_settings;
  gpu::UpscalerMode = saved_upscaler;
  gpu::UpscalePreset = saved_preset;
}

// ---- The profiler ----

// Runs a busy thread until the log holds what the test below reads: a stack
// dump (its stack and chain lines) and a profiler round (its rounds line and
// a thread's share), or for 300 ms without the profiler. The symbol handler's
// start and first look-ups take seconds under Wine and much longer on a busy
// machine; the deadline is far above that and only keeps a lost report from
// hanging the run.
TEST(Profiler, DISABLED_ReportsAndDumps) {
  StartProfiler();
  // A file of this name asks the profiler for a stack dump. The profiler removes it when it acts,
  // which the "left" or "taken" printed below reports.
  const fs::path marker = GetDataFolder() / "logs" / "dump_stacks";
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << "";
  std::atomic<bool> stop{false};
  // Gives the profiler a thread that really works. The main thread mostly sleeps, and waiting
  // functions do not make a thread hot.
  std::thread busy([&] {
    // Being volatile, the counter must really be written on each pass, so the loop stays real
    // work.
    volatile uint64_t n = 0;
    while (!stop) n = n + 1;
  });
  const char* profiling = std::getenv("VARNIX_PROFILE");
  // An empty VARNIX_PROFILE counts as off, just like an unset one. The run is then short, as no
  // report can come.
  const ULONGLONG deadline = GetTickCount64() + (profiling && *profiling ? 120000 : 300);
  while (GetTickCount64() < deadline) {
    Sleep(100);
    FlushLog();
    // Reads the whole log again on each pass, and in binary mode, because the search text contains
    // "\r\n".
    std::ifstream in(GetLogPath(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (log.find("] chain: ") != std::string::npos && log.find(" rounds\r\n") != std::string::npos &&
        log.find("% thread ") != std::string::npos)
      break;
  }
  // Has to come before the join, as the busy thread ends only when it sees this flag.
  stop = true;
  busy.join();
  std::printf("marker %s\n", fs::exists(marker) ? "left" : "taken");
  FlushLog();
}

TEST(Profiler, StartsOnlyWhenAskedAndReportsAndDumpsStacks) {
  // Set in this process so that the child inherits it.
  SetEnvironmentVariableW(L"VARNIX_PROFILE", L"1");
  test::ChildResult run = test::RunChild("Profiler.DISABLED_ReportsAndDumps");
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_NE(run.output.find("marker taken"), std::string::npos) << run.output;
  const std::string& log = run.log;
  EXPECT_NE(log.find(" rounds\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("% thread "), std::string::npos) << log;
  EXPECT_NE(log.find("] stack: thread "), std::string::npos) << log;
  EXPECT_NE(log.find(" < "), std::string::npos) << log;
  EXPECT_NE(log.find("] chain: free 00000000..00000000 own "), std::string::npos) << log;
  // The second run has the variable set but empty, which must not start the profiler.
  SetEnvironmentVariableW(L"VARNIX_PROFILE", L"");
  run = test::RunChild("Profiler.DISABLED_ReportsAndDumps");
  // A null value removes the variable, so later children do not inherit it.
  SetEnvironmentVariableW(L"VARNIX_PROFILE", nullptr);
  EXPECT_EQ(run.log.find("profile: "), std::string::npos) << run.log;
  // Without the profiler nobody acts on the marker, so it outlives the child and is removed below.
  // Otherwise it would ask a later profiler run for a dump.
  EXPECT_NE(run.output.find("marker left"), std::string::npos) << run.output;
  std::error_code ignored;
  fs::remove(GetDataFolder() / "logs" / "dump_stacks", ignored);
}

}  // namespace
}  // namespace title_test
