#pragma once
// What rewrites pad 0 before the game sees it, as pure functions of their
// inputs: timed input scripts, the one-word live input file, keyboard play,
// and the START press that skips an intro video. The program's pad hook feeds
// them the clocks, files and keys (title/pad_filter.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input/pad_state.h"

// One step of an input script: held from `start` up to but not including
// `end`, in seconds of script time.
struct InputScriptStep {
  double start = 0;
  double end = 0;
  uint16_t buttons = 0;  // digital button bits to set
  int32_t analog = -1;   // analog button 0..7 pressed fully, -1 none
  int32_t lx = 0, ly = 0, rx = 0, ry = 0;  // stick directions, -1, 0 or +1
};

// A script line that gave no step, and what was wrong with it.
struct InputScriptProblem {
  size_t line = 0;  // the file's line number, from 1
  std::string what;
};

// The steps of a script's text, in file order. The text is read in lines of
// at most 127 characters (the rest of a longer line reads as the next line);
// lines starting with '#' and lines without "start end NAME" are skipped, and
// a name that names no button adds nothing. Each skipped line other than a
// comment or a blank one goes to `problems` when that is given.
std::vector<InputScriptStep> ParseInputScript(std::string_view text,
                                              std::vector<InputScriptProblem>* problems = nullptr);

// Presses what the steps hold at script time `seconds`.
void ApplyInputScriptSteps(const std::vector<InputScriptStep>& steps, double seconds, PadState* state);

// The command of a word read from the live input file.
struct LiveCommand {
  uint16_t buttons = 0;
  int32_t analog = -1;
  int32_t ly = 0;  // left stick y direction
  int32_t rx = 0;  // right stick x direction
  int64_t duration_ns = 0;
  int64_t start_ns = 0;
  bool active = false;
};

// The active command a word stands for, started at `now_ns`: stick words
// last 2 s, every other word (even one that presses nothing) 300 ms.
LiveCommand LiveCommandFromWord(std::string_view word, int64_t now_ns);

// The first word of a live file's bytes (at most 31 characters), empty when
// it holds none.
std::string_view FirstWord(std::string_view text);

// Presses what an active command holds; it becomes inactive once its time
// has passed.
void ApplyLiveCommand(LiveCommand& command, int64_t now_ns, PadState* state);

// Keyboard play: `pressed(virtual_key)` tells whether a key is down.
void ApplyKeyboard(bool (*pressed)(int virtual_key), PadState* state);

// The intro videos whose opening starts a START press.
bool IsIntroVideoPath(std::string_view guest_path);

// The synthetic START of the intro skip: on port 0, from 250 to 499 ms after
// the last intro video was opened (`last_open_ms` 0: none was).
void ApplyIntroSkip(uint32_t port, PadState* state, uint64_t now_ms, uint64_t last_open_ms);
