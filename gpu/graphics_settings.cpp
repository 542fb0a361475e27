/*
 * Sets the starting values: background compilation on, upscaler and HDR off.
 */
#include "gpu/graphics_settings.h"

namespace gpu {
bool AsyncShaders = true;
int32_t UpscalerMode = 0;
int32_t UpscalePreset = 2;
bool HdrEnabled = false;
int32_t HdrBrightness = 200;
}  // namespace gpu
