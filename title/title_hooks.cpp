// This title's hooks. The parts that install into the kernel's file hooks,
// the vertical-blank predicate, the profiler and the input scripts come with
// those subsystems; until then those parts of the bodies are empty.
#include "host/window_state.h"
#include "input/xapi_launch.h"
#include "title/title_descriptor.h"
#include "title/title_settings.h"

void OnTitleStart() {
  // Runs after the settings were read, so the file's widescreen choice counts.
  if (WidescreenSetting != 0) ForcedWidescreen = WidescreenSetting == 2 ? 1 : 0;
}

void OnTitleBoot() { TitleHooksInstalled = true; }

void FilterPadState(uint32_t port, PadState* state) {}
