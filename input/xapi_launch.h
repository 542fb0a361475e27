#pragma once
// The utility drive, quitting to the dashboard and launching another image.
#include <atomic>
#include <string>

// Set once by the title layer when it installs its hooks at boot; from then
// on a launch without an image path is the game quitting to the dashboard.
extern std::atomic<bool> TitleHooksInstalled;

namespace xapi {

// The code name of the translated image a guest launch path names, or null:
// the path's last name (after '\' or ';', ASCII case folded) equals an image
// file of the title.
const char* FindTranslatedImage(const std::string& path);

}  // namespace xapi
