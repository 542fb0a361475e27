#pragma once
// The title's pad hook and its sources: input scripts, the live input file,
// keyboard play and the intro skip (pure parts in title/pad_play.h).
#include <cstdint>
#include <string>

#include "input/pad_state.h"

// Rewrites pad 0 from the input script ("VARNIX_INPUT_SCRIPT", timed from
// "VARNIX_INPUT_T0"), the live input file ("VARNIX_INPUT_LIVE") and the
// keyboard; port 0 always reports a pad. Safe on several threads at once.
void ApplyInputScripts(uint32_t port, PadState* state);

// The kernel's file-open observer: notes the time an intro video is opened
// (when intro videos are to be skipped). Never hides the file.
bool ObserveIntroVideoOpen(const std::string& guest_path);

// Steady-clock milliseconds, the intro skip's clock.
uint64_t SteadyMilliseconds();
