/*
 * Checks the conversions between stored settings and the choice numbers of the option rows, in
 * both directions. Each test walks a table whose rows hold a label, a captureless lambda and a
 * number pair, so one loop can drive functions with different signatures. The first table feeds in
 * stored values that match no choice exactly, the second feeds in choices outside the valid range.
 * The loops at the end join both directions and require a choice to survive being stored and read
 * back.
 */
#include <gtest/gtest.h>

#include "host/settings.h"
#include "title/option_items.h"

using namespace options;

// A stored value goes to a nearby choice, but ties differ by setting: render 125 lies 25 from both
// 100 and 150 and takes the lower one, while brightness 125 lies 25 from both 100 and 150 and
// takes the upper. Frame rates 1 and 0 are special values: by distance both would land on 30
// (choice 0), yet they must give choices 1 and 2. A forced widescreen value ignores the host's
// shape, which is why those rows pass the opposite flag.
TEST(OptionMappings, SettingToChoice) {
  const struct {
    const char* what;
    int (*map)(int);
    int value, choice;
  } cases[] = {
      {"render 62", [](int v) { return RenderPercentChoice(v); }, 62, 0},
      {"render 63", [](int v) { return RenderPercentChoice(v); }, 63, 1},
      {"render 125 (a tie: the earlier)", [](int v) { return RenderPercentChoice(v); }, 125, 2},
      {"render 250", [](int v) { return RenderPercentChoice(v); }, 250, 4},
      {"render 1000", [](int v) { return RenderPercentChoice(v); }, 1000, 6},
      {"fps 45", [](int v) { return FpsCapChoice(v); }, 45, 0},
      {"fps 46", [](int v) { return FpsCapChoice(v); }, 46, 1},
      {"fps 1 (refresh)", [](int v) { return FpsCapChoice(v); }, 1, 1},
      {"fps 90", [](int v) { return FpsCapChoice(v); }, 90, 1},
      {"fps 0 (none)", [](int v) { return FpsCapChoice(v); }, 0, 2},
      {"fps 91", [](int v) { return FpsCapChoice(v); }, 91, 2},
      {"fov 72", [](int v) { return FovChoice(v); }, 72, 0},
      {"fov 73", [](int v) { return FovChoice(v); }, 73, 1},
      {"fov 200", [](int v) { return FovChoice(v); }, 200, 10},
      {"fov -5", [](int v) { return FovChoice(v); }, -5, 0},
      {"hdr brightness 124", [](int v) { return HdrBrightnessChoice(v); }, 124, 0},
      {"hdr brightness 125", [](int v) { return HdrBrightnessChoice(v); }, 125, 1},
      {"hdr brightness 1000", [](int v) { return HdrBrightnessChoice(v); }, 1000, 6},
      {"windowed", [](int v) { return DisplayModeChoice(v); }, DisplayWindowed, 0},
      {"borderless", [](int v) { return DisplayModeChoice(v); }, DisplayBorderless, 1},
      {"fullscreen", [](int v) { return DisplayModeChoice(v); }, DisplayFullscreen, 2},
      {"unknown mode", [](int v) { return DisplayModeChoice(v); }, 7, 2},
      {"widescreen forced 16:9", [](int v) { return WidescreenChoice(v, false); }, 2, 1},
      {"widescreen forced 4:3", [](int v) { return WidescreenChoice(v, true); }, 1, 0},
      {"widescreen automatic, host wide", [](int v) { return WidescreenChoice(v, true); }, 0, 1},
      {"widescreen automatic, host narrow", [](int v) { return WidescreenChoice(v, false); }, 0, 0},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing row by its
  // label.
  for (const auto& c : cases) EXPECT_EQ(c.map(c.value), c.choice) << c.what;
}

// Numeric settings clamp to the nearest end: field of view is 70 + 5 * choice, so 2 gives 80 and
// 11 is held at 10, giving 120. Display mode and widescreen don't clamp that way: -1 gives
// fullscreen and -3 gives 2, the same as a choice above the range.
TEST(OptionMappings, ChoiceToSettingClamps) {
  const struct {
    const char* what;
    int (*map)(int);
    int choice, value;
  } cases[] = {
      {"render -5", [](int c) { return int(RenderPercentFromChoice(c)); }, -5, 50},
      {"render 3", [](int c) { return int(RenderPercentFromChoice(c)); }, 3, 150},
      {"render 9", [](int c) { return int(RenderPercentFromChoice(c)); }, 9, 400},
      {"fps 0", [](int c) { return int(FpsCapFromChoice(c)); }, 0, 30},
      {"fps 1", [](int c) { return int(FpsCapFromChoice(c)); }, 1, 60},
      {"fps 7", [](int c) { return int(FpsCapFromChoice(c)); }, 7, 120},
      {"fov 0", [](int c) { return FovFromChoice(c); }, 0, 70},
      {"fov 2", [](int c) { return FovFromChoice(c); }, 2, 80},
      {"fov 11", [](int c) { return FovFromChoice(c); }, 11, 120},
      {"hdr brightness -1", [](int c) { return HdrBrightnessFromChoice(c); }, -1, 100},
      {"hdr brightness 2", [](int c) { return HdrBrightnessFromChoice(c); }, 2, 200},
      {"hdr brightness 6", [](int c) { return HdrBrightnessFromChoice(c); }, 6, 400},
      {"windowed", [](int c) { return int(DisplayModeFromChoice(c)); }, 0, DisplayWindowed},
      {"borderless", [](int c) { return int(DisplayModeFromChoice(c)); }, 1, DisplayBorderless},
      {"fullscreen", [](int c) { return int(DisplayModeFromChoice(c)); }, 5, DisplayFullscreen},
      {"fullscreen below 0", [](int c) { return int(DisplayModeFromChoice(c)); }, -1, DisplayFullscreen},
      {"widescreen 0", [](int c) { return WidescreenFromChoice(c); }, 0, 1},
      {"widescreen 1", [](int c) { return WidescreenFromChoice(c); }, 1, 2},
      {"widescreen -3", [](int c) { return WidescreenFromChoice(c); }, -3, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.map(c.choice), c.value) << c.what;
  // Every choice maps back onto itself.
  for (int c = 0; c <= 6; ++c) EXPECT_EQ(RenderPercentChoice(RenderPercentFromChoice(c)), c);
  // The upper bound is the last choice, and it has to follow the table if a choice is added.
  // Choice 10 stores 120 and must come back as 10, not as a neighbour.
  for (int c = 0; c <= 10; ++c) EXPECT_EQ(FovChoice(FovFromChoice(c)), c);
  for (int c = 0; c <= 6; ++c) EXPECT_EQ(HdrBrightnessChoice(HdrBrightnessFromChoice(c)), c);
  // The three choices store 30, 60 and 120, so this loop doesn't reach the special values 0 and 1;
  // the first table covers those.
  for (int c = 0; c <= 2; ++c) EXPECT_EQ(FpsCapChoice(FpsCapFromChoice(c)), c);
}
