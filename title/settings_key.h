#pragma once
// One of the title's own keys in the settings file. Exactly one pointer is
// set: flag for a boolean key, value for an integer key; the settings code
// reads and writes straight into the title's variable. An integer key that
// indexes a table or divides has its range: a value outside it takes
// `fallback` (the key's default) when the file is read.
#include <cstdint>

struct TitleSettingKey {
  const char* name;
  bool* flag;
  int32_t* value;
  int32_t minimum = INT32_MIN;
  int32_t maximum = INT32_MAX;
  int32_t fallback = 0;
};
