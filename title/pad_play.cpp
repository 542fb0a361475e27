/*
 * Turns scripts, live words, keys and intro timing into changes to a pad state that the caller has
 * already read. Script text is parsed once into timed steps, which are then applied at a given
 * script time; a live word becomes a command that is applied until it runs out. The sources add to
 * the state: button bits are ORed in, analog buttons set to 255, and sticks forced to an end or
 * left alone. When two sources push the same axis, the later call wins. Clocks and key states come
 * from the caller, and the live command is the one piece of state carried between calls.
 */
#include "title/pad_play.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One script name and what it presses. An analog of -1 means none, since 0 is itself a button (A).
struct InputName {
  const char* name;
  uint16_t buttons;
  int32_t analog;
  int32_t lx, ly;
};

const InputName InputNames[] = {
    {"UP", 0x01, -1, 0, 0},     {"DOWN", 0x02, -1, 0, 0},     {"LEFT", 0x04, -1, 0, 0},
    {"RIGHT", 0x08, -1, 0, 0},  {"START", 0x10, -1, 0, 0},    {"BACK", 0x20, -1, 0, 0},
    {"LTHUMB", 0x40, -1, 0, 0}, {"RTHUMB", 0x80, -1, 0, 0},   {"A", 0, 0, 0, 0},
    {"B", 0, 1, 0, 0},          {"X", 0, 2, 0, 0},            {"Y", 0, 3, 0, 0},
    {"BLACK", 0, 4, 0, 0},      {"WHITE", 0, 5, 0, 0},        {"LT", 0, 6, 0, 0},
    {"RT", 0, 7, 0, 0},         {"LS_UP", 0, -1, 0, 1},       {"LS_DOWN", 0, -1, 0, -1},
    {"LS_LEFT", 0, -1, -1, 0},  {"LS_RIGHT", 0, -1, 1, 0},
};

struct RightStickName {
  const char* name;
  int32_t rx, ry;
};

const RightStickName RightStickNames[] = {
    {"RS_UP", 0, 1}, {"RS_DOWN", 0, -1}, {"RS_LEFT", -1, 0}, {"RS_RIGHT", 1, 0}};

// +1 pushes an axis fully one way, -1 the other, 0 leaves it as read.
void Push(int16_t& axis, int32_t direction) {
  if (direction > 0) axis = 32767;
  if (direction < 0) axis = -32768;
}

// False when the word names no input.
bool AddSteps(double start, double end, const char* word, std::vector<InputScriptStep>& steps) {
  bool named = false;
  for (const InputName& row : InputNames) {
    // Names match exactly, including case: "a" or "Start" finds no row.
    if (std::strcmp(row.name, word) != 0) continue;
    InputScriptStep step{start, end, row.buttons, row.analog, row.lx, row.ly, 0, 0};
    steps.push_back(step);
    named = true;
  }
  for (const RightStickName& row : RightStickNames) {
    if (std::strcmp(row.name, word) != 0) continue;
    InputScriptStep step{start, end, 0, -1, 0, 0, row.rx, row.ry};
    steps.push_back(step);
    named = true;
  }
  return named;
}

bool IsBlank(const char* line) {
  for (; *line; ++line)
    if (!std::isspace(static_cast<unsigned char>(*line))) return false;
  return true;
}

// The line as a log shows it: without its line end.
std::string Shown(const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

constexpr int64_t kMs = 1000000;

}  // namespace

// Bad lines are reported and skipped, so one typo does not lose the rest of the script. Times are
// not checked against each other: a step whose end is not after its start is stored but never
// applies.
std::vector<InputScriptStep> ParseInputScript(std::string_view text, std::vector<InputScriptProblem>* problems) {
  std::vector<InputScriptStep> steps;
  size_t at = 0;
  size_t line_number = 1;
  while (at < text.size()) {
    // A line as fgets into 128 bytes reads it: up to the newline, at most 127 characters.
    char line[128];
    size_t n = 0;
    const size_t number = line_number;
    while (n < 127 && at < text.size()) {
      const char c = text[at++];
      line[n++] = c;
      if (c == '\n') {
        // Counted at the newline alone, so all pieces of an overlong line report the same number.
        // A line of 200 characters is read as 127 and then 73, both under its own number.
        ++line_number;
        break;
      }
    }
    line[n] = 0;
    // Tested at the first character of a piece: a '#' after a space is no comment, and the tail of
    // an overlong comment is parsed as a line of its own.
    if (line[0] == '#') continue;
    double start = 0, end = 0;
    char word[32];
    // The width 31 leaves room for the terminator in word. Anything after the name is ignored.
    if (std::sscanf(line, "%lf %lf %31s", &start, &end, word) != 3) {
      if (problems && !IsBlank(line))
        problems->push_back({number, "\"" + Shown(line) + "\" is not \"start end NAME\""});
      continue;
    }
    if (!AddSteps(start, end, word, steps) && problems)
      problems->push_back({number, "no input is named \"" + std::string(word) + "\""});
  }
  return steps;
}

void ApplyInputScriptSteps(const std::vector<InputScriptStep>& steps, double seconds, PadState* state) {
  // Without steps the pad is left untouched, even its connected flag; with steps it counts as
  // connected also between them.
  if (steps.empty()) return;
  state->connected = 1;
  for (const InputScriptStep& step : steps) {
    // The end is exclusive, so steps 1..2 and 2..3 do not overlap at second 2. Steps that do
    // overlap combine their buttons, while the later one in the file wins an axis.
    if (!(step.start <= seconds && seconds < step.end)) continue;
    state->buttons |= step.buttons;
    if (step.analog >= 0 && step.analog < 8) state->analog[step.analog] = 255;
    Push(state->thumb_lx, step.lx);
    Push(state->thumb_ly, step.ly);
    Push(state->thumb_rx, step.rx);
    Push(state->thumb_ry, step.ry);
  }
}

// The result is a view into text, so the caller must copy it before those bytes go away. A zero
// byte ends the word, and a word of 40 characters is cut to 31.
std::string_view FirstWord(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0;
  while (begin < text.size() && space(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && end - begin < 31 && !space(text[end]) && text[end] != 0) ++end;
  return text.substr(begin, end - begin);
}

// The words are a separate set from the script names, matched exactly. An unknown word still
// yields an active command that presses nothing, so storing it ends whatever was held before.
LiveCommand LiveCommandFromWord(std::string_view word, int64_t now_ns) {
  LiveCommand command;
  if (word == "START") command.buttons = 0x10;
  if (word == "UP") command.buttons = 0x01;
  if (word == "DOWN") command.buttons = 0x02;
  if (word == "LEFT") command.buttons = 0x04;
  if (word == "RIGHT") command.buttons = 0x08;
  if (word == "A") command.analog = 0;
  if (word == "B") command.analog = 1;
  if (word == "WALK") command.ly = 1;
  if (word == "BACKUP") command.ly = -1;
  if (word == "TURN") command.rx = 1;
  if (word == "TURNL") command.rx = -1;
  command.duration_ns = (command.ly != 0 || command.rx != 0) ? 2000 * kMs : 300 * kMs;
  command.start_ns = now_ns;
  command.active = true;
  return command;
}

void ApplyLiveCommand(LiveCommand& command, int64_t now_ns, PadState* state) {
  if (!command.active) return;
  // The end is exclusive here too: a 300 ms command no longer presses at exactly 300 ms. Clearing
  // active spares later calls the time test.
  if (now_ns - command.start_ns >= command.duration_ns) {
    command.active = false;
    return;
  }
  state->buttons |= command.buttons;
  Push(state->thumb_ly, command.ly);
  Push(state->thumb_rx, command.rx);
  if (command.analog >= 0 && command.analog < 8) state->analog[command.analog] = 255;
}

void ApplyKeyboard(bool (*pressed)(int virtual_key), PadState* state) {
  // Virtual-key codes of the keyboard layout the keys are named after.
  enum : int { kBack = 0x08, kEnter = 0x0D, kSpace = 0x20, kLeft = 0x25, kUp = 0x26, kRight = 0x27, kDown = 0x28 };
  const struct {
    int key;
    uint16_t bit;
  } digital[] = {{kUp, 0x01}, {kDown, 0x02}, {kLeft, 0x04}, {kRight, 0x08},
                 {kEnter, 0x10}, {kBack, 0x20}, {'F', 0x40}, {'V', 0x80}};
  for (const auto& d : digital)
    if (pressed(d.key)) state->buttons |= d.bit;
  // The position is the analog button's index, in the order of the script names: space is 0 (A),
  // 'E' is 1 (B), up to 'C' at 7 (RT).
  const int analog[8] = {kSpace, 'E', 'Q', 'R', '2', '1', 'Z', 'C'};
  for (int i = 0; i < 8; ++i)
    if (pressed(analog[i])) state->analog[i] = 255;
  // Opposite keys held together cancel to 0, which leaves the axis as the pad or a script set it.
  auto pair = [&](int first, int second) { return (pressed(first) ? 1 : 0) - (pressed(second) ? 1 : 0); };
  Push(state->thumb_lx, pair('D', 'A'));
  Push(state->thumb_ly, pair('W', 'S'));
  Push(state->thumb_rx, pair('L', 'J'));
  Push(state->thumb_ry, pair('I', 'K'));
}

bool IsIntroVideoPath(std::string_view guest_path) {
  static const char* const IntroVideoNames[] = {
      "content/videos/plx_new.xmv", "content/videos/meridian_ntsc.xmv", "content/videos/meridian_pal.xmv",
      "content/videos/halvor.xmv",  "content/videos/qmt.xmv",
  };
  std::string path(guest_path);
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  bool found = false;
  for (const char* video : IntroVideoNames) {
    std::string name(video);
    for (char& c : name)
      if (c == '/') c = '\\';
    // Compares the end of the path, so any drive or folder prefix is accepted. The names get
    // backslashes but the path does not, so a path with forward slashes does not match.
    if (name.size() <= path.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) found = true;
  }
  return found;
}

void ApplyIntroSkip(uint32_t port, PadState* state, uint64_t now_ms, uint64_t last_open_ms) {
  // With an open at 1000, a read at 1250 gives 0 and one at 1499 gives 249, both pressing START.
  // At 1249 the subtraction wraps to a huge value, and at 1500 it gives 250.
  if (port != 0 || last_open_ms == 0) return;
  // One unsigned comparison: an open "in the future" never passes.
  if (now_ms - last_open_ms - 250 > 249) return;
  state->connected = 1;
  state->buttons |= 0x10;
}
