// The renderer factory and the renderer names used in every message.
#include "gpu/backend.h"
#include "gpu/renderers.h"

namespace gpu {

namespace {
enum : uint32_t { KindD3D11 = 0, KindD3D12 = 1, KindVulkan = 2 };
}

uint32_t RendererKindFor(uint32_t kind) { return kind; }

const char* RendererName(uint32_t kind) {
  switch (kind) {
    case KindD3D11: return "Direct3D 11";
    case KindVulkan: return "Vulkan";
    default: return "Direct3D 12";
  }
}

std::unique_ptr<Backend> CreateBackend(uint32_t kind) {
  switch (RendererKindFor(kind)) {
    case KindD3D11: return MakeD3D11Backend();
    case KindVulkan: return MakeVulkanBackend();
    default: return MakeD3D12Backend();
  }
}

}  // namespace gpu
