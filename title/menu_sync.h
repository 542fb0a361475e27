#pragma once
// The port's options and the game's menus kept in step (the game-function
// replacements of the game's menu event handler, menu update and cell writer
// live in menu_sync.cpp).
#include "runtime/x86.h"

// Writes the port's display, render-scale and upscaler state over the last
// "Mode:" line the game drew, while the menu still shows it.
void RewriteModeLine(X86Context& ctx);
