#pragma once
// The two entry points of the game-code preparation, called by the start-up:
// the console mode of --prepare and the windowed check before the game starts.
#include "host/game_location.h"

// Builds what is missing or stale and reports on standard output with
// "progress <fraction> <text>" lines; true when everything is built.
bool PrepareGameCodeConsole(const GameLocation& game);

// Builds under the progress window when needed, then loads the library;
// true when the game can start.
bool EnsureGameCode(const GameLocation& game);
