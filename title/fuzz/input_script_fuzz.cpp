// Any bytes as an input script, and as a live input file: parsing must not
// crash, and what it gives must be usable as it stands.
#include <cstdlib>
#include <string_view>

#include "title/pad_play.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<InputScriptProblem> problems;
  const std::vector<InputScriptStep> steps = ParseInputScript(text, &problems);
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  for (const InputScriptProblem& problem : problems)
    if (problem.line < 1 || problem.line > lines || problem.what.empty()) std::abort();
  PadState state = {};
  for (const InputScriptStep& step : steps) {
    if (step.analog < -1 || step.analog > 7) std::abort();
    ApplyInputScriptSteps(steps, step.start, &state);
  }
  const std::string_view word = FirstWord(text);
  if (word.size() > 31) std::abort();
  LiveCommand command = LiveCommandFromWord(word, 0);
  ApplyLiveCommand(command, 1, &state);
  return 0;
}
