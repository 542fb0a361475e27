#pragma once
// The renderer's whole contract with the Vulkan driver: one process-wide
// pointer per function, fetched from the system's loader at run time in three
// steps (global, instance, device). Nothing links against a Vulkan library.
#include <windows.h>

#ifndef VK_USE_PLATFORM_WIN32_KHR
#define VK_USE_PLATFORM_WIN32_KHR
#endif
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

// winuser.h names a function DrawState; the renderer means gpu::DrawState.
#ifdef DrawState
#undef DrawState
#endif

// Fetched through vkGetInstanceProcAddr with a null instance.
#define VARNIX_VULKAN_GLOBAL_FUNCTIONS(X) \
  X(vkCreateInstance)                      \
  X(vkEnumerateInstanceExtensionProperties) \
  X(vkEnumerateInstanceVersion)

// Fetched once an instance exists, in this order.
#define VARNIX_VULKAN_INSTANCE_FUNCTIONS(X)      \
  X(vkDestroyInstance)                            \
  X(vkEnumeratePhysicalDevices)                   \
  X(vkGetPhysicalDeviceProperties)                \
  X(vkGetPhysicalDeviceProperties2)               \
  X(vkGetPhysicalDeviceFeatures2)                 \
  X(vkGetPhysicalDeviceQueueFamilyProperties)     \
  X(vkGetPhysicalDeviceMemoryProperties)          \
  X(vkGetPhysicalDeviceFormatProperties)          \
  X(vkEnumerateDeviceExtensionProperties)         \
  X(vkCreateDevice)                               \
  X(vkGetDeviceProcAddr)                          \
  X(vkCreateWin32SurfaceKHR)                      \
  X(vkDestroySurfaceKHR)                          \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)         \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)    \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)         \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)

// Fetched once the logical device exists, in this order, which is also the
// order in which a missing one is reported.
#define VARNIX_VULKAN_DEVICE_FUNCTIONS(X)                                                              \
  X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkDeviceWaitIdle) X(vkQueueSubmit2) X(vkQueuePresentKHR)   \
  X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR) X(vkGetSwapchainImagesKHR) X(vkAcquireNextImageKHR) \
  X(vkCreateCommandPool) X(vkDestroyCommandPool) X(vkResetCommandPool) X(vkAllocateCommandBuffers)     \
  X(vkBeginCommandBuffer) X(vkEndCommandBuffer)                                                       \
  X(vkCreateSemaphore) X(vkDestroySemaphore) X(vkWaitSemaphores) X(vkGetSemaphoreCounterValue)        \
  X(vkAllocateMemory) X(vkFreeMemory) X(vkMapMemory) X(vkCreateBuffer) X(vkDestroyBuffer)             \
  X(vkGetBufferMemoryRequirements) X(vkBindBufferMemory)                                              \
  X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkBindImageMemory)             \
  X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateSampler) X(vkDestroySampler)                   \
  X(vkCreateShaderModule) X(vkDestroyShaderModule) X(vkCreateDescriptorSetLayout)                     \
  X(vkDestroyDescriptorSetLayout) X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout)                \
  X(vkCreateGraphicsPipelines) X(vkDestroyPipeline) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) \
  X(vkCmdPipelineBarrier2) X(vkCmdBeginRendering) X(vkCmdEndRendering) X(vkCmdBindPipeline)           \
  X(vkCmdPushDescriptorSetKHR) X(vkCmdSetViewport) X(vkCmdSetScissor) X(vkCmdSetBlendConstants)       \
  X(vkCmdSetStencilReference) X(vkCmdSetPrimitiveTopology) X(vkCmdBindVertexBuffers2)                 \
  X(vkCmdBindIndexBuffer) X(vkCmdDraw) X(vkCmdDrawIndexed) X(vkCmdClearAttachments)                   \
  X(vkCmdClearColorImage) X(vkCmdClearDepthStencilImage) X(vkCmdCopyImage) X(vkCmdCopyBufferToImage)  \
  X(vkCmdCopyImageToBuffer) X(vkCmdResolveImage)                                                      \
  X(vkCreateQueryPool) X(vkDestroyQueryPool) X(vkGetQueryPoolResults) X(vkCmdResetQueryPool)          \
  X(vkCmdBeginQuery) X(vkCmdEndQuery)

namespace gpu {

#define VARNIX_VULKAN_DECLARE(name) extern PFN_##name name;
extern PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
VARNIX_VULKAN_GLOBAL_FUNCTIONS(VARNIX_VULKAN_DECLARE)
VARNIX_VULKAN_INSTANCE_FUNCTIONS(VARNIX_VULKAN_DECLARE)
VARNIX_VULKAN_DEVICE_FUNCTIONS(VARNIX_VULKAN_DECLARE)
#undef VARNIX_VULKAN_DECLARE

// Loads the system's vulkan-1.dll once (a failed load is not retried) and
// fetches the four global functions; false when any of them is missing.
bool LoadVulkanLibrary();
// Fills the instance-level pointers; tests none of them.
void LoadVulkanInstanceFunctions(VkInstance instance);
// Fills every device-level pointer; the name of the first missing one, or null.
const char* LoadVulkanDeviceFunctions(VkDevice device);
// The loader callback for Dear ImGui's Vulkan back end; user is the
// VulkanBackend. Extension names ending in "KHR" fall back to the core name.
PFN_vkVoidFunction LoadOverlayVulkanFunction(const char* name, void* user);

}  // namespace gpu
