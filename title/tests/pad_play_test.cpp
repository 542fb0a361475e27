// Input scripts, live-file words, keyboard play and the intro skip, as the
// title's pad hook applies them to pad 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "title/field_of_view.h"
#include "title/pad_play.h"

namespace {

// Gives the four stick axes distinct non-zero values over a zeroed state. A test can then tell an
// axis left as read from one that was reset to 0, and the live-input test can compare whole states
// with memcmp.
PadState Idle() {
  PadState state;
  std::memset(&state, 0, sizeof state);
  state.thumb_lx = 100;
  state.thumb_ly = -100;
  state.thumb_rx = 200;
  state.thumb_ry = -200;
  return state;
}

// Starts from a fresh idle pad on every call, so what one sampled time pressed cannot leak into
// the next.
PadState AtTime(const std::vector<InputScriptStep>& steps, double seconds) {
  PadState state = Idle();
  ApplyInputScriptSteps(steps, seconds, &state);
  return state;
}

TEST(InputScript, StepsHoldFromTheirStartUpToButNotIncludingTheirEnd) {
  const auto steps = ParseInputScript("1.5 2.0 START\n");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(AtTime(steps, 1.49).buttons, 0);
  EXPECT_EQ(AtTime(steps, 1.5).buttons, 0x10);
  EXPECT_EQ(AtTime(steps, 1.99).buttons, 0x10);
  EXPECT_EQ(AtTime(steps, 2.0).buttons, 0);
  // Time 0 lies before the step, so the connection does not depend on a step being active. It
  // takes at least one step, though: the empty script further down leaves connected at 0.
  EXPECT_EQ(AtTime(steps, 0).connected, 1) << "a script connects pad 0";
}

TEST(InputScript, EveryNameSetsWhatItNamesAndNothingElse) {
  // `analog` is the index of the one analog button expected at 255, or -1 for none. The stick
  // fields hold the full expected values, so untouched axes are checked against Idle: LS_UP turns
  // ly from -100 into 32767 and leaves 100, 200 and -200 in place.
  struct Case {
    const char* name;
    uint16_t buttons;
    int analog;
    int16_t lx, ly, rx, ry;
  };
  const Case cases[] = {
      {"UP", 0x01, -1, 100, -100, 200, -200},     {"DOWN", 0x02, -1, 100, -100, 200, -200},
      {"LEFT", 0x04, -1, 100, -100, 200, -200},   {"RIGHT", 0x08, -1, 100, -100, 200, -200},
      {"START", 0x10, -1, 100, -100, 200, -200},  {"BACK", 0x20, -1, 100, -100, 200, -200},
      {"LTHUMB", 0x40, -1, 100, -100, 200, -200}, {"RTHUMB", 0x80, -1, 100, -100, 200, -200},
      {"A", 0, 0, 100, -100, 200, -200},          {"B", 0, 1, 100, -100, 200, -200},
      {"X", 0, 2, 100, -100, 200, -200},          {"Y", 0, 3, 100, -100, 200, -200},
      {"BLACK", 0, 4, 100, -100, 200, -200},      {"WHITE", 0, 5, 100, -100, 200, -200},
      {"LT", 0, 6, 100, -100, 200, -200},         {"RT", 0, 7, 100, -100, 200, -200},
      {"LS_UP", 0, -1, 100, 32767, 200, -200},    {"LS_DOWN", 0, -1, 100, -32768, 200, -200},
      {"LS_LEFT", 0, -1, -32768, -100, 200, -200}, {"LS_RIGHT", 0, -1, 32767, -100, 200, -200},
      {"RS_UP", 0, -1, 100, -100, 200, 32767},    {"RS_DOWN", 0, -1, 100, -100, 200, -32768},
      {"RS_LEFT", 0, -1, 100, -100, -32768, -200}, {"RS_RIGHT", 0, -1, 100, -100, 32767, -200},
  };
  for (const Case& c : cases) {
    const auto steps = ParseInputScript(std::string("0 5 ") + c.name + "\n");
    ASSERT_EQ(steps.size(), 1u) << c.name;
    const PadState state = AtTime(steps, 1);
    EXPECT_EQ(state.buttons, c.buttons) << c.name;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state.analog[i], i == c.analog ? 255 : 0) << c.name << " " << i;
    EXPECT_EQ(state.thumb_lx, c.lx) << c.name;
    EXPECT_EQ(state.thumb_ly, c.ly) << c.name;
    EXPECT_EQ(state.thumb_rx, c.rx) << c.name;
    EXPECT_EQ(state.thumb_ry, c.ry) << c.name;
  }
}

TEST(InputScript, MalformedLinesAddNoStep) {
  // Each text breaks one rule: a comment, a missing name or end, a name in lower case, an unknown
  // name, a start that is no number, nothing but line ends. In the last one the third word "3" is
  // taken as the name.
  const char* const texts[] = {
      "# 0 5 START\n", "0 5\n",       "0 START\n", "0 5 start\n", "0 5 JUMP\n", "zero 5 START\n",
      "", "\n\n\n",   "1 2 3 START\n",
  };
  for (const char* text : texts) EXPECT_TRUE(ParseInputScript(text).empty()) << text;
  // Steps of good lines around bad ones stay, in file order.
  const auto steps = ParseInputScript("0 1 A\r\nrubbish\n# 0 1 B\n2 3 B");
  // "0 1 A" ends in CR LF and "2 3 B" has no line end at all, and both still parse. The B on the
  // commented line must not count, which the start of 2 checks.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].analog, 0);
  EXPECT_EQ(steps[1].analog, 1);
  EXPECT_EQ(steps[1].start, 2);
  // No steps: the pad is left as read, not even connected.
  EXPECT_EQ(AtTime({}, 1).connected, 0);
}

TEST(InputScript, EveryLineThatGivesNoStepSaysWhy) {
  std::vector<InputScriptProblem> problems;
  const auto steps = ParseInputScript(
      "# a comment\n\n  \t\r\n0 5\n0 5 start\r\n0 5 JUMP\n1 2 START\nzero 5 START\n1 2 3 START", &problems);
  EXPECT_EQ(steps.size(), 1u);
  const std::pair<size_t, std::string> expected[] = {
      {4, "\"0 5\" is not \"start end NAME\""},
      {5, "no input is named \"start\""},
      {6, "no input is named \"JUMP\""},
      {8, "\"zero 5 START\" is not \"start end NAME\""},
      {9, "no input is named \"3\""},
  };
  ASSERT_EQ(problems.size(), std::size(expected));
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(problems[i].line, expected[i].first) << i;
    EXPECT_EQ(problems[i].what, expected[i].second) << i;
  }
  // The rest of a line past 127 characters keeps the line's number.
  problems.clear();
  ParseInputScript("0 1 A\n1 2" + std::string(120, ' ') + "XX     0 9 STAR\n", &problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].line, 2u);
  EXPECT_EQ(problems[0].what, "no input is named \"XX\"");
  EXPECT_EQ(problems[1].line, 2u);
  EXPECT_EQ(problems[1].what, "no input is named \"STAR\"");
}

TEST(InputScript, ALineLongerThan127CharactersReadsOnAsTheNextLine) {
  const std::string filler(120, ' ');
  // The first 127 characters hold no name; the rest "0 9 START" is a line of its own.
  const auto steps = ParseInputScript("1 2" + filler + "XX     0 9 START\n");
  // The piece before the cut names no known input and is dropped. An end of 9 rather than 2 shows
  // that the step came from the piece behind it.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].buttons, 0x10);
  EXPECT_EQ(steps[0].end, 9);
}

TEST(LiveInput, WordsPressForTheirTime) {
  // Nanoseconds in a millisecond: the live-command functions take their times in nanoseconds.
  constexpr int64_t kMs = 1000000;
  // Button words last 300 ms and stick words 2000 ms. The unknown word "start" presses nothing,
  // yet its command still stays active for 300 ms.
  struct Case {
    const char* word;
    uint16_t buttons;
    int analog;
    int16_t ly, rx;
    int64_t duration_ms;
  };
  const Case cases[] = {
      {"START", 0x10, -1, -100, 200, 300}, {"UP", 0x01, -1, -100, 200, 300},    {"DOWN", 0x02, -1, -100, 200, 300},
      {"LEFT", 0x04, -1, -100, 200, 300},  {"RIGHT", 0x08, -1, -100, 200, 300}, {"A", 0, 0, -100, 200, 300},
      {"B", 0, 1, -100, 200, 300},         {"WALK", 0, -1, 32767, 200, 2000},   {"BACKUP", 0, -1, -32768, 200, 2000},
      {"TURN", 0, -1, -100, 32767, 2000},  {"TURNL", 0, -1, -100, -32768, 2000}, {"start", 0, -1, -100, 200, 300},
  };
  for (const Case& c : cases) {
    // The command begins at 1000 ms and its end is exclusive: START still presses at 1299 ms and
    // no longer at 1300 ms.
    LiveCommand command = LiveCommandFromWord(c.word, 1000 * kMs);
    PadState state = Idle();
    ApplyLiveCommand(command, (1000 + c.duration_ms - 1) * kMs, &state);
    EXPECT_EQ(state.buttons, c.buttons) << c.word;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state.analog[i], i == c.analog ? 255 : 0) << c.word;
    EXPECT_EQ(state.thumb_ly, c.ly) << c.word;
    EXPECT_EQ(state.thumb_rx, c.rx) << c.word;
    // Has to be checked before the second ApplyLiveCommand, because that call clears `active`
    // itself once the time is up.
    EXPECT_TRUE(command.active) << c.word;
    PadState after = Idle();
    ApplyLiveCommand(command, (1000 + c.duration_ms) * kMs, &after);
    EXPECT_FALSE(command.active) << c.word;
    const PadState idle = Idle();
    EXPECT_EQ(std::memcmp(&after, &idle, sizeof idle), 0) << c.word << " pressed after its time";
  }
}

TEST(LiveInput, TheFirstWordOfTheFile) {
  EXPECT_EQ(FirstWord("TURN\n"), "TURN");
  // Leading blanks and line ends are skipped, and whatever follows the first word is ignored.
  EXPECT_EQ(FirstWord("  \r\n B extra"), "B");
  EXPECT_EQ(FirstWord(""), "");
  EXPECT_EQ(FirstWord(" \n"), "");
  EXPECT_EQ(FirstWord(std::string(40, 'W')), std::string(31, 'W')) << "at most 31 characters";
  // The explicit length 3 carries the NUL into the view; a plain literal would end before it. The
  // NUL ends the word just as white space does.
  EXPECT_EQ(FirstWord(std::string_view("A\0B", 3)), "A");
}

// Keys held for the keyboard test.
std::set<int> g_keys;
// ApplyKeyboard asks this about the keys it knows, so a test chooses the held keys by filling
// g_keys before the call.
bool Held(int key) { return g_keys.count(key) != 0; }

TEST(Keyboard, KeysPressButtonsAndSticks) {
  g_keys = {0x26, 0x0D, 'F', 0x20, 'C', 'W', 'L', 'K'};
  PadState state = Idle();
  ApplyKeyboard(Held, &state);
  EXPECT_EQ(state.buttons, 0x01 | 0x10 | 0x40);
  EXPECT_EQ(state.analog[0], 255);
  EXPECT_EQ(state.analog[7], 255);
  EXPECT_EQ(state.analog[1], 0);
  EXPECT_EQ(state.thumb_lx, 100) << "neither A nor D";
  EXPECT_EQ(state.thumb_ly, 32767);
  EXPECT_EQ(state.thumb_rx, 32767);
  EXPECT_EQ(state.thumb_ry, -32768);

  g_keys = {'A', 'D', 0x28, 0x08, 'V', 'E', 'Q', 'R', '2', '1', 'Z', 'C', 'S', 'J'};
  // Back to the idle values, or buttons and axes from the first key set would still be there and
  // hide a missing key.
  state = Idle();
  ApplyKeyboard(Held, &state);
  EXPECT_EQ(state.buttons, 0x02 | 0x20 | 0x80);
  // Analog 0 was covered by the first key set; this one covers the other seven.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(state.analog[i], 255) << i;
  EXPECT_EQ(state.thumb_lx, 100) << "A and D together leave the stick as read";
  EXPECT_EQ(state.thumb_ly, -32768);
  EXPECT_EQ(state.thumb_rx, -32768);
  EXPECT_EQ(state.thumb_ry, -200);
}

TEST(IntroSkip, IntroVideoPathsMatchByTheirEndInAnyCaseWithBackslashes) {
  // The match covers the folder part "content\videos\" as well as the name. A drive or device
  // prefix is therefore fine, while a forward slash, a further suffix, an unlisted name or a
  // missing content folder is not.
  const struct {
    const char* path;
    bool intro;
  } cases[] = {
      {"D:\\content\\videos\\plx_new.xmv", true},
      {"D:\\CONTENT\\VIDEOS\\MERIDIAN_NTSC.XMV", true},
      {"\\Device\\CdRom0\\Content\\Videos\\meridian_pal.xmv", true},
      {"content\\videos\\halvor.xmv", true},
      {"D:\\content\\videos\\qmt.xmv", true},
      {"D:/content/videos/qmt.xmv", false},
      {"D:\\content\\videos\\qmt.xmv.bak", false},
      {"D:\\content\\videos\\other.xmv", false},
      {"videos\\qmt.xmv", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIntroVideoPath(c.path), c.intro) << c.path;
}

TEST(IntroSkip, StartIsHeldFrom250To499MillisecondsOnPortZeroOnly) {
  const uint64_t opened = 10000;
  // `last` is the time of the last intro video open. With `now` one millisecond before it, the
  // unsigned difference wraps to a huge number and must not count as inside the window. With
  // `last` at 0 the elapsed time is 10300 ms, long past it.
  const struct {
    uint32_t port;
    uint64_t now;
    uint64_t last;
    bool start;
  } cases[] = {
      {0, opened + 249, opened, false}, {0, opened + 250, opened, true}, {0, opened + 499, opened, true},
      {0, opened + 500, opened, false}, {0, opened - 1, opened, false},  {0, opened + 300, 0, false},
      {1, opened + 300, opened, false}, {2, opened + 300, opened, false}, {3, opened + 300, opened, false},
  };
  for (const auto& c : cases) {
    PadState state = Idle();
    ApplyIntroSkip(c.port, &state, c.now, c.last);
    EXPECT_EQ(state.buttons, c.start ? 0x10 : 0) << c.port << " " << c.now - c.last;
    // The pad is reported as connected only while START is being held; otherwise the state stays
    // as it was read.
    EXPECT_EQ(state.connected, c.start ? 1 : 0);
    EXPECT_EQ(state.thumb_lx, 100);
  }
}

TEST(FieldOfView, ScaledByTheSettingAndCapped) {
  // The result is value * fov / 80, with fov limited to 50..140 and the result to 160. So 70 at
  // 100 gives 87.5, 150 at 120 would be 225 and gives 160, and 80 at 30 counts as 80 * 50 / 80 =
  // 50. Values of 1 and below come back unchanged.
  const struct {
    float value;
    int32_t fov;
    float result;
  } cases[] = {
      {70.0f, 80, 70.0f},  {70.0f, 100, 87.5f},           {150.0f, 120, 160.0f}, {1.0f, 120, 1.0f},
      {0.5f, 140, 0.5f},   {80.0f, 30, 80.0f * 50 / 80},  {80.0f, 200, 140.0f},  {-5.0f, 100, -5.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(ScaleFieldOfView(c.value, c.fov), c.result) << c.value << " " << c.fov;
  // NaN compares unequal even to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(ScaleFieldOfView(NAN, 100)));
}

}  // namespace
