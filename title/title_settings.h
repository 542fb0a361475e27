#pragma once
// The title layer's own settings variables, with their defaults from the
// start so that they hold before settings.toml is read.
#include <cstdint>

extern bool SkipIntroSetting;      // skip the intro videos
extern int32_t WidescreenSetting;  // 0 automatic, 1 force 4:3, 2 force 16:9
extern int32_t FovSetting;         // degrees; 80 leaves the game's own value
