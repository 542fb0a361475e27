// XMountUtilityDrive and XLaunchNewImage. A launch goes through only for an
// image the port has translated and that lies in the game's own folders:
// then the game's own code of the function carries it out (through the
// kernel's return to the firmware and the host's relaunch). A launch with no
// path, once the game has booted, is the game quitting to the dashboard.
#include "input/xapi_launch.h"

#include "host/log.h"
#include "input/xapi_call.h"
#include "kernel/devices.h"
#include "kernel/guest_paths.h"
#include "kernel/relaunch.h"
#include "runtime/delay_imports.h"
#include "runtime/override.h"
#include "title/title_descriptor.h"

std::atomic<bool> TitleHooksInstalled{false};

namespace xapi {

namespace {

constexpr uint64_t kLaunchPathMax = 4096;

// A bare file name is the title's own folder; any other path must resolve
// into one of the guest's devices (the game's disc or folder, the hard disk's
// partitions), which the resolution's `..` rules keep it inside.
bool InGameFolders(std::string path) {
  if (path.find_first_of("\\/:") == std::string::npos) return true;
  for (char& c : path)
    if (c == ';') c = '\\';  // "folder;file", the launch path's own form
  const kernel::ResolvedPath resolved = kernel::ResolveGuestPath(path, 0);
  return resolved.on_disc || !resolved.host.empty();
}

}  // namespace

// DWORD XMountUtilityDrive(BOOL format_clean): the flag is ignored.
uint32_t XMountUtilityDrive() {
  kernel::CreateLink("\\??\\Z:", "\\Device\\Harddisk0\\Partition5");
  return 1;
}

}  // namespace xapi

VARNIX_OVERRIDE(sub_0041F8B7) { xapi::Return(ctx, xapi::XMountUtilityDrive(), 4); }

// DWORD XLaunchNewImage(LPCSTR image_path, PLAUNCH_DATA launch_data).
VARNIX_OVERRIDE(sub_0041D3F2) {
  const uint32_t path_address = xapi::StackArgument(ctx, 0);
  if (TitleHooksInstalled.load() && path_address == 0) {
    Log(LogInfo, "xapi: the title quits to the dashboard, closing");
    kernel::ExitProcessWithCode(0);
  }
  bool launch = false;
  {
    const std::string path = kernel::ReadGuestString(path_address, xapi::kLaunchPathMax);
    if (!kernel::FindTranslatedImage(path))
      Log(LogWarning, "xapi: launch of %s refused, it is not recompiled", path.c_str());
    else if (!xapi::InGameFolders(path))
      Log(LogWarning, "xapi: launch of %s refused, it lies outside the game's folders", path.c_str());
    else
      launch = true;
  }
  // No host object may be alive across the game's code: it may end in a
  // resume that skips this frame.
  if (launch) return __imp__sub_0041D3F2(ctx, base);
  xapi::Return(ctx, xapi::kFileNotFound, 8);
}
