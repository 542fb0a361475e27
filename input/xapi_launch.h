#pragma once
// The utility drive, quitting to the dashboard and launching another image.
#include <atomic>
#include <string>

// Set once by the title layer when it installs its hooks at boot; from then
// on a launch without an image path is the game quitting to the dashboard.
extern std::atomic<bool> TitleHooksInstalled;
