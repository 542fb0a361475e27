// This title's hooks. The GUI data file's redirect is installed at boot; the
// intro-video observer, the vertical-blank predicate, the profiler and the
// input scripts come with those subsystems.
#include "host/window_state.h"
#include "input/xapi_launch.h"
#include "kernel/devices.h"
#include "title/gui_injection.h"
#include "title/title_descriptor.h"
#include "title/title_settings.h"

void OnTitleStart() {
  // Runs after the settings were read, so the file's widescreen choice counts.
  if (WidescreenSetting != 0) ForcedWidescreen = WidescreenSetting == 2 ? 1 : 0;
}

void OnTitleBoot() {
  TitleHooksInstalled = true;
  // Every open of the game's GUI data file goes to the copy with the options pages.
  kernel::FilePathRedirect = RedirectGuiDataFile;
}

void FilterPadState(uint32_t port, PadState* state) {}
