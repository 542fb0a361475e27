#pragma once
// The port's own options as the game's menus show them: one row a setting,
// its choices 0..last_choice, and the mapping between a choice index and the
// host's settings. The mappings are platform-free; the table that binds them
// to the settings variables is built with the program.
#include <cstdint>
#include <span>

struct OptionItem {
  const char* key;          // the game's registry key, also the row's OPTION
  const char* label;        // the text of the row
  int32_t last_choice;      // the choices are 0..last_choice
  const char* first_text;   // shown beside choice 0
  const char* last_text;    // shown beside the last choice
  int (*get)();             // the current choice
  void (*set)(int choice);  // takes a choice, clamped to the item's range
  int page;                 // 0 the first options page, 1 the second
};

// The eleven items in the order of the pages and of the synchronisation.
std::span<const OptionItem> GetOptionItems();

// The mappings between choices and settings values.
namespace options {

int Clamp(int value, int low, int high);

// Widescreen setting: 0 automatic (the host's decision), 1 4:3, 2 16:9.
int WidescreenChoice(int32_t setting, bool host_widescreen);
int32_t WidescreenFromChoice(int choice);
// Frame cap: 0 none, 1 the monitor's refresh rate, else frames per second.
int FpsCapChoice(uint32_t fps_cap);
uint32_t FpsCapFromChoice(int choice);
// Display mode values of the host's settings.
int DisplayModeChoice(uint32_t display_mode);
uint32_t DisplayModeFromChoice(int choice);
int RenderPercentChoice(uint32_t render_percent);
uint32_t RenderPercentFromChoice(int choice);
int FovChoice(int32_t fov);
int32_t FovFromChoice(int choice);
int HdrBrightnessChoice(int32_t brightness);
int32_t HdrBrightnessFromChoice(int choice);

}  // namespace options
