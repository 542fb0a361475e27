/*
 * Edits the parsed menu tree in place so that the port's options can be reached and shown.
 * ExtendMenus first looks up what it needs, then puts an entry button into the options menu,
 * reworks the main menu if there is one, and appends two pages made by BuildPage. The pages take
 * their general properties from the game's own options menu and their rows from the items.
 * Pointers into the tree are held along the way, so the root's list must not grow until the end.
 */
#include "title/options_page.h"

#include <cstdio>
#include <string>

namespace {

XcrNode* FindWindow(XcrNode& root, const char* value) {
  for (XcrNode& child : root.children)
    if (EqualsIgnoringCase(child.name, "WINDOW") && EqualsIgnoringCase(child.value, value)) return &child;
  return nullptr;
}

std::string Region(int a, int b, int c, int d) {
  char text[48];
  std::snprintf(text, sizeof text, "%d, %d, %d, %d", a, b, c, d);
  return text;
}

void AddText(XcrNode& page, const std::string& region, const std::string& text) {
  XcrAddChild(XcrAddWindow(page, "CubeText", region), "TEXT", text);
}

void AddButton(XcrNode& page, const std::string& region, const std::string& text, const std::string& script) {
  XcrNode& button = XcrAddWindow(page, "CubeButton", region);
  XcrAddChild(button, "TEXT", text);
  XcrAddChild(button, "SCRIPT_PRESSED", script);
}

// One item: its button, its meter one row lower and the texts at the ends.
void AddItemRows(XcrNode& page, const OptionItem& item, int y) {
  // The meter has a cell per choice but at least three, centred near column 10, with a
  // three-column text on either side. For last_choice 10: 11 cells, half 6, meter at columns
  // 4..14, texts from columns 1 and 15. For last_choice 1: 3 cells, half 2, meter at 8..10, texts
  // from 5 and 11.
  const int cells = item.last_choice + 1 < 3 ? 3 : item.last_choice + 1;
  const int half = (cells + 1) / 2;
  const int x = 10 - half;
  const std::string steps = std::to_string(item.last_choice);
  XcrNode& button = XcrAddWindow(page, "CubeOptionButton", Region(1, y, 18, 2));
  XcrAddChild(button, "TEXT", std::string("nc, ") + item.label);
  XcrAddChild(button, "OPTION", item.key);
  XcrAddChild(button, "STEPS", steps);
  if (item.last_choice != 1) XcrAddChild(button, "MAX", steps);
  XcrNode& meter = XcrAddWindow(page, "CubeOptionMeter", Region(x, y + 1, cells, 1));
  XcrAddChild(meter, "OPTION", item.key);
  if (item.last_choice != 1) XcrAddChild(meter, "MAX", steps);
  AddText(page, Region(7 - half, y + 1, 3, 1), std::string("s, ") + item.first_text);
  AddText(page, Region(x + cells, y + 1, 3, 1), std::string("s, ") + item.last_text);
}

XcrNode BuildPage(const XcrNode& options_game, int number, std::span<const OptionItem> items,
                  const std::string& button_row) {
  XcrNode page{"WINDOW", number == 0 ? "options_xalt" : "options_xalt2", {}};
  for (const XcrNode& child : options_game.children)
    if (child.name != "WINDOW") page.children.push_back(child);
  XcrSetChild(page, "ACCELLERATOR_1", "gui_cancel,,cg_prevmenu");
  XcrSetChild(page, "ACCELLERATOR_2", "gui_back,,cg_prevmenu");
  AddText(page, "0, 2, 20, 2", "nc, Xalt");
  // An item takes two rows, so six items starting at 4 fill rows 4..15, right above "Mode:" at 16.
  // On the second page six fill 5..16, with the upscaler text at 17; one more would overlap.
  int y = number == 0 ? 4 : 5;
  for (const OptionItem& item : items) {
    if (item.page != number) continue;
    AddItemRows(page, item, y);
    y += 2;
  }
  if (number == 0) {
    AddText(page, "0, 16, 20, 1", "s, Mode:");
    XcrSetChild(page, "CELLROW19", button_row);
    AddButton(page, "1, 18, 18, 1", "nc, More", "cg_submenu \"options_xalt2\"");
  } else {
    AddText(page, "0, 17, 20, 1", "s, Upscaler: Off, FSR, XeSS");
    AddText(page, "0, 18, 20, 1", "s, Preset: Performance, Balanced,");
    AddText(page, "0, 19, 20, 1", "s, Quality, Full Size");
  }
  return page;
}

}  // namespace

bool ExtendMenus(XcrNode& root, std::span<const OptionItem> items) {
  if (root.children.empty()) return false;
  XcrNode* options_main = FindWindow(root, "options_main");
  const XcrNode* options_game = FindWindow(root, "options_game");
  if (!options_main || !options_game || options_main->children.empty()) return false;

  size_t first_window = options_main->children.size();
  const XcrNode* row7 = nullptr;
  for (size_t i = 0; i < options_main->children.size(); ++i) {
    const XcrNode& child = options_main->children[i];
    if (first_window == options_main->children.size() && child.name == "WINDOW") first_window = i;
    if (!row7 && EqualsIgnoringCase(child.name, "CELLROW7")) row7 = &child;
  }
  // The last check before the first edit: a false result leaves the tree as it was.
  if (first_window == options_main->children.size() || !row7) return false;
  // Copied by value because row7 points into the list that the edits below enlarge.
  const std::string button_row = row7->value;

  // Copied before the root grows: the pages are appended to the same list.
  const XcrNode game = *options_game;
  XcrSetChild(*options_main, "CELLROW5", button_row);
  XcrNode entry{"WINDOW", "", {}};
  XcrAddChild(entry, "CLASSNAME", "CubeButton");
  XcrAddChild(entry, "RGN", "1, 4, 18, 1");
  XcrAddChild(entry, "TEXT", "nc, Xalt");
  XcrAddChild(entry, "SCRIPT_PRESSED", "cg_submenu \"options_xalt\"");
  options_main->children.insert(options_main->children.begin() + first_window, std::move(entry));

  // Optional: without this window the options pages are still added and the result is true. The
  // row names count from 1 and the regions from 0, so CELLROW18 belongs to the button at y 17.
  if (XcrNode* main_menu = FindWindow(root, "MainMenu_Real")) {
    for (XcrNode& child : main_menu->children) {
      if (child.name == "CELLROW17") child.value = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
      if (child.name == "CELLROW18") child.value = button_row;
    }
    AddButton(*main_menu, "1, 17, 18, 1", "nc, Quit Game", "quit");
  }

  XcrNode page0 = BuildPage(game, 0, items, button_row);
  XcrNode page1 = BuildPage(game, 1, items, button_row);
  // Appending may move the root's children and leave options_main, options_game and main_menu
  // dangling, so it comes after their last use.
  root.children.push_back(std::move(page0));
  root.children.push_back(std::move(page1));
  return true;
}
