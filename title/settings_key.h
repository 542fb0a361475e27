#pragma once
// One of the title's own keys in the settings file. Exactly one pointer is
// set: flag for a boolean key, value for an integer key; the settings code
// reads and writes straight into the title's variable.
#include <cstdint>

struct TitleSettingKey {
  const char* name;
  bool* flag;
  int32_t* value;
};
