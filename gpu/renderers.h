#pragma once
// The constructors of the three renderers, each defined in its own folder.
// The factory calls them; nothing else does.
#include <memory>

#include "gpu/backend.h"

namespace gpu {

std::unique_ptr<Backend> MakeD3D11Backend();
std::unique_ptr<Backend> MakeD3D12Backend();
std::unique_ptr<Backend> MakeVulkanBackend();

}  // namespace gpu
