// The Vulkan loader, found in the system folder only, and the three steps
// that fill the function pointers.
#include "gpu/vulkan/vulkan_functions.h"

namespace gpu {

#define VARNIX_VULKAN_DEFINE(name) PFN_##name name = nullptr;
PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
VARNIX_VULKAN_GLOBAL_FUNCTIONS(VARNIX_VULKAN_DEFINE)
VARNIX_VULKAN_INSTANCE_FUNCTIONS(VARNIX_VULKAN_DEFINE)
VARNIX_VULKAN_DEVICE_FUNCTIONS(VARNIX_VULKAN_DEFINE)
#undef VARNIX_VULKAN_DEFINE

bool LoadVulkanLibrary() {
  // Never through the general search path: a vulkan-1.dll planted beside the
  // executable or in the current folder must not be picked up.
  static HMODULE module = LoadLibraryExW(L"vulkan-1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return false;
  vkGetInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(reinterpret_cast<void*>(GetProcAddress(module, "vkGetInstanceProcAddr")));
  if (!vkGetInstanceProcAddr) return false;
#define VARNIX_VULKAN_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(nullptr, #name));
  VARNIX_VULKAN_GLOBAL_FUNCTIONS(VARNIX_VULKAN_LOAD)
#undef VARNIX_VULKAN_LOAD
  return vkCreateInstance && vkEnumerateInstanceExtensionProperties && vkEnumerateInstanceVersion;
}

void LoadVulkanInstanceFunctions(VkInstance instance) {
#define VARNIX_VULKAN_LOAD(name) name = reinterpret_cast<PFN_##name>(vkGetInstanceProcAddr(instance, #name));
  VARNIX_VULKAN_INSTANCE_FUNCTIONS(VARNIX_VULKAN_LOAD)
#undef VARNIX_VULKAN_LOAD
}

const char* LoadVulkanDeviceFunctions(VkDevice device) {
  const char* missing = nullptr;
#define VARNIX_VULKAN_LOAD(name)                                                \
  name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name));      \
  if (!name && !missing) missing = #name;
  VARNIX_VULKAN_DEVICE_FUNCTIONS(VARNIX_VULKAN_LOAD)
#undef VARNIX_VULKAN_LOAD
  return missing;
}

}  // namespace gpu
