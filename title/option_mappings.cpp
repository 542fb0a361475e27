/*
 * Converts host settings to menu choice indexes and back with stateless functions. Reading snaps a
 * value that no choice stands for to one of the choices, so writing the choice back can change the
 * setting. The opposite direction yields a usable setting even for an index out of range.
 */
#include <cstdlib>

#include "host/settings.h"
#include "title/option_items.h"

namespace options {

namespace {
constexpr uint32_t RenderPercents[] = {50, 75, 100, 150, 200, 300, 400};
constexpr uint32_t FpsCaps[] = {30, 60, 120};
}  // namespace

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

int WidescreenChoice(int32_t setting, bool host_widescreen) {
  if (setting == 0) return host_widescreen ? 1 : 0;
  return setting == 2 ? 1 : 0;
}

int32_t WidescreenFromChoice(int choice) { return choice == 0 ? 1 : 2; }

int FpsCapChoice(uint32_t fps_cap) {
  // No cap shares the last choice with caps above 90 and so writes back as 120; 1 joins 46..90 in
  // the middle.
  if (fps_cap == 0 || fps_cap > 90) return 2;
  return fps_cap == 1 || fps_cap >= 46 ? 1 : 0;
}

uint32_t FpsCapFromChoice(int choice) { return FpsCaps[Clamp(choice, 0, 2)]; }

int DisplayModeChoice(uint32_t display_mode) {
  if (display_mode == DisplayWindowed) return 0;
  return display_mode == DisplayBorderless ? 1 : 2;
}

uint32_t DisplayModeFromChoice(int choice) {
  if (choice == 0) return DisplayWindowed;
  return choice == 1 ? DisplayBorderless : DisplayFullscreen;
}

int RenderPercentChoice(uint32_t render_percent) {
  int best = 0;
  for (int i = 1; i < 7; ++i) {
    // Strictly nearer only: a tie keeps the earlier entry.
    if (std::llabs(int64_t(render_percent) - RenderPercents[i]) <
        std::llabs(int64_t(render_percent) - RenderPercents[best]))
      best = i;
  }
  return best;
}

uint32_t RenderPercentFromChoice(int choice) { return RenderPercents[Clamp(choice, 0, 6)]; }

// Subtracting 68 rather than 70 rounds to the nearest step: 72 gives 4 / 5 = 0, 73 gives 5 / 5 =
// 1.
int FovChoice(int32_t fov) { return (Clamp(fov, 70, 120) - 68) / 5; }

int32_t FovFromChoice(int choice) { return 70 + 5 * Clamp(choice, 0, 10); }

// Changes over midway between steps: 124 gives 24 / 25 = 0, 125 gives 25 / 25 = 1.
int HdrBrightnessChoice(int32_t brightness) { return ((Clamp(brightness, 100, 400) - 75) / 2) / 25; }

int32_t HdrBrightnessFromChoice(int choice) { return 100 + 50 * Clamp(choice, 0, 6); }

}  // namespace options
