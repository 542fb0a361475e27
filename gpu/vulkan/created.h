#pragma once
// Every creation call of the renderer is checked: a failure is logged with
// the call's name and its result, and the caller gives up.
#include "gpu/vulkan/vulkan_functions.h"

namespace gpu::vulkan {

bool Created(VkResult result, const char* call);

}  // namespace gpu::vulkan
