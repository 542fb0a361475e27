#pragma once
// The sizes the renderers and the Direct3D front end work with: the desktop's
// mode, the configured output size (cached per settings size and monitor),
// the widescreen decision and the render scale. Callable from any thread.
#include <cstdint>

#include "host/display_rules.h"

// The registry (desktop) mode of the game window's monitor, or of the primary
// monitor before the window exists; the primary screen's metrics when the
// mode cannot be read.
OutputSize GetDesktopSize();
// The settings' width and height when both are set, else the desktop's size.
OutputSize GetConfiguredOutputSize();
// GetConfiguredOutputSize, computed again only when the settings' size or the
// window's monitor changed.
OutputSize GetOutputSize();

int GetWidescreenPreference();
// Decided once: the preference, or the output's aspect ratio when it is open.
bool IsWidescreen();
float GetRenderScale(uint32_t guest_height);
