#pragma once
// Stand-ins for the parts of the start-up whose subsystems are not built
// yet. Each keeps the interface its subsystem will provide and does the least
// that keeps the start-up running; the subsystem's own code replaces it.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/game_location.h"

// Splash and hand-over between instances.
bool ShowSplash();
bool BeginHandover();
// Called by the game window when it is shown in the splash's place.
void DestroySplashWindow();

// Gamepads.
void InitInput();

namespace kernel {
bool BootTitle(std::vector<uint8_t> xbe, const std::string& xbe_name, const std::string& game_folder,
               const std::string& hard_disk_root);
[[noreturn]] void ExitProcessWithCode(int code);
}  // namespace kernel

namespace audio {
void SetOutputMode(int mode);
}
