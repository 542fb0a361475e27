// This title's start and boot hooks and the small hooks they install into
// the kernel and the graphics front end.
#include "gpu/d3d_device.h"
#include "host/window_state.h"
#include "input/xapi_launch.h"
#include "kernel/devices.h"
#include "kernel/guest_check.h"
#include "title/gui_injection.h"
#include "title/pad_filter.h"
#include "title/profiler.h"
#include "title/title_descriptor.h"
#include "title/title_settings.h"

void OnTitleStart() {
  kernel::FileOpenObserver = ObserveIntroVideoOpen;
  // Runs after the settings were read, so the file's widescreen choice counts.
  if (WidescreenSetting != 0) ForcedWidescreen = WidescreenSetting == 2 ? 1 : 0;
}

void InstallTitleHooks() {
  TitleHooksInstalled = true;
  // Every open of the game's GUI data file goes to the copy with the options pages.
  kernel::FilePathRedirect = RedirectGuiDataFile;
  gpu::SetVerticalBlankPredicate(IsVblankRelaxed);
}

void OnTitleBoot() {
  InstallTitleHooks();
  StartProfiler();
}

// Words of the game's presentation state in the release the port was made
// from: while a frame waits in its queue and fewer than two blanks were
// counted, the vertical blank is paced precisely. An image without those
// words in memory (not the release) is never paced precisely.
bool IsVblankRelaxed() {
  if (!kernel::IsGuestRangeValid(0x00557A58, 4) || !kernel::IsGuestRangeValid(0x0053BFE4, 4)) return false;
  const uint32_t queued = kernel::ReadGuest32(0x00557A58);
  const int32_t blanks = int32_t(kernel::ReadGuest32(0x0053BFE4));
  return queued != 0 && blanks < 2;
}
