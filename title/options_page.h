#pragma once
// The edits that add the port's options to the game's menus: an entry
// button in the game's options menu, "Quit Game" in the main menu, and two
// pages built from the option items. Platform-free.
#include <span>

#include "title/gui_data.h"
#include "title/option_items.h"

// False, with the tree possibly half edited, when the menus lack a window
// the edits need ("options_main" with a "WINDOW" child and a CELLROW7, and
// "options_game").
bool ExtendMenus(XcrNode& root, std::span<const OptionItem> items);
