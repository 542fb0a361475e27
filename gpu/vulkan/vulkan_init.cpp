// Construction, Init (instance, surface, device choice, logical device,
// layouts, the order of every other resource), the probe, the overlay's
// set-up and the teardown.
#include "gpu/vulkan/vulkan_backend.h"  // first: see vulkan_functions.h

#include <dxgi1_6.h>

#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "gpu/renderers.h"
#include "gpu/shaders/shader_interface.h"
#include "gpu/vulkan/created.h"
#include "gpu/window_target.h"
#include "host/display_modes.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/window_state.h"
#include "title/title_descriptor.h"

namespace gpu {

using vulkan::Created;

namespace vulkan {
// Anything but VK_SUCCESS counts as a failure here, even positive codes such as VK_INCOMPLETE. The
// result is logged as its raw number. The handle the call was meant to fill isn't touched, so
// callers set it back to VK_NULL_HANDLE themselves before they return.
bool Created(VkResult result, const char* call) {
  if (result == VK_SUCCESS) return true;
  Log(LogError, "vulkan: %s failed (%d)", call, static_cast<int>(result));
  return false;
}
}  // namespace vulkan

// Counts the backends whose Init ran to its end and that DestroyResources hasn't yet taken down.
// ProbeVulkan reads it to skip its own work.
std::atomic<int32_t> VulkanBackendsAlive{0};
bool VulkanBackend::ReadablePresents = false;
bool VulkanBackend::TreatChainAsHdr10 = false;
VkResult VulkanBackend::SwapchainResult = VK_SUCCESS;
VkResult VulkanBackend::SurfaceQueryResult = VK_SUCCESS;
bool VulkanBackend::HideBgra = false;
bool VulkanBackend::RefusePasses = false;

namespace {

// Versions are packed with the major number from bit 22 and the minor from bit 12, so 1.3.0 is (1
// << 22) + (3 << 12) = 0x403000 and plain integer comparison orders them.
constexpr uint32_t kApiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);  // 0x403000

bool HasExtension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const auto& e : list) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

// Asks twice, first for the count and then for the entries. If the count can't be read the list
// comes back empty, which the callers see as a device without extensions.
std::vector<VkExtensionProperties> DeviceExtensions(VkPhysicalDevice device) {
  uint32_t count = 0;
  std::vector<VkExtensionProperties> list;
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS) return list;
  list.resize(count);
  // VK_INCOMPLETE is positive, so a list that was cut short still passes. The resize after it
  // drops entries the driver didn't write.
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, list.data()) < 0) list.clear();
  list.resize(count);
  return list;
}

// Orders device types for ChooseDevice, higher being better. Unlisted types such as a CPU device
// get 0, which still beats the starting value of -1 there, so they're taken when nothing better
// suits.
int Rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 1;
    default: return 0;
  }
}

// The steady clock doesn't jump when the system time is changed, so differences between two
// readings are usable as durations.
uint64_t NowNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::unique_ptr<Backend> MakeVulkanBackend() { return std::make_unique<VulkanBackend>(); }

// The one test for what the renderer can't do without, shared by ProbeVulkan and ChooseDevice so
// that both judge a device alike. CreateLogicalDevice switches on these same features without
// asking again, so a feature made mandatory there has to be tested here too. Presenting to the
// window isn't covered, as no surface is passed in; ChooseDevice tests that itself.
bool VulkanDeviceSuits(VkPhysicalDevice device, uint32_t apiVersion) {
  // Comes first because the 1.2 and 1.3 feature structures below are only meaningful for a device
  // of that version.
  if (apiVersion < kApiVersion) return false;
  const auto extensions = DeviceExtensions(device);
  if (!HasExtension(extensions, VK_KHR_SWAPCHAIN_EXTENSION_NAME) ||
      !HasExtension(extensions, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
    return false;
  }
  VkFormatProperties format = {};
  vkGetPhysicalDeviceFormatProperties(device, VK_FORMAT_D32_SFLOAT_S8_UINT, &format);
  const VkFormatFeatureFlags depth =
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
  // Compares against the whole mask, since a format that can be an attachment but can't be sampled
  // would still give a non-zero result.
  if ((format.optimalTilingFeatures & depth) != depth) return false;
  VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // The structures are linked through pNext as features, v12, v13, so one query fills all three.
  // Each must be declared before the one that points to it.
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13};
  VkPhysicalDeviceFeatures2 features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v12};
  vkGetPhysicalDeviceFeatures2(device, &features);
  return features.features.textureCompressionBC && features.features.geometryShader && v12.timelineSemaphore &&
         v13.dynamicRendering && v13.synchronization2;
}

// Finds out whether at least one device suits, using a temporary instance with no window, surface
// or extensions. A true result therefore doesn't promise that Init succeeds: the surface, the swap
// chain and the overlay can still fail.
bool ProbeVulkan() {
  // A living backend has already passed these checks. Returning here also keeps
  // LoadVulkanInstanceFunctions from being run for a short-lived instance while that backend is at
  // work.
  if (VulkanBackendsAlive.load() > 0) return true;
  if (!LoadVulkanLibrary()) return false;
  uint32_t version = 0;
  if (vkEnumerateInstanceVersion(&version) != VK_SUCCESS || version < kApiVersion) return false;
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = kApiVersion;
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
  LoadVulkanInstanceFunctions(instance);
  bool suits = false;
  uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
    std::vector<VkPhysicalDevice> devices(count);
    if (vkEnumeratePhysicalDevices(instance, &count, devices.data()) >= 0) {
      // Stops at the first device that suits; which one is best is left to ChooseDevice.
      for (uint32_t i = 0; i < count && !suits; ++i) {
        VkPhysicalDeviceProperties properties = {};
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        suits = VulkanDeviceSuits(devices[i], properties.apiVersion);
      }
    }
  }
  // Physical devices belong to the instance and need no release of their own, so this is the only
  // clean-up.
  vkDestroyInstance(instance, nullptr);
  Log(LogInfo, "Vulkan: %s", suits ? "supported" : "no device has what the renderer needs");
  return suits;
}

// The probe runs on the first call only and its answer holds for the rest of the process.
// Initialisation of a local static is thread-safe, so callers racing for the first answer wait for
// the same probe.
bool IsVulkanUsable() {
  static const bool usable = ProbeVulkan();
  return usable;
}

// Resolves names for Dear ImGui's Vulkan backend, with the VulkanBackend passed as user. It needs
// a live instance and device, so InitOverlay can use it only after CreateLogicalDevice.
PFN_vkVoidFunction LoadOverlayVulkanFunction(const char* name, void* user) {
  auto* backend = static_cast<VulkanBackend*>(user);
  if (PFN_vkVoidFunction f = vkGetDeviceProcAddr(backend->Device(), name)) return f;
  if (PFN_vkVoidFunction f = vkGetInstanceProcAddr(backend->Instance(), name)) return f;
  const size_t length = std::strlen(name);
  // Functions promoted to core may be asked for under their extension name, while the device is
  // created with core 1.3 features and not the old extensions. The suffix is cut and the core name
  // tried: vkCmdBeginRenderingKHR has 22 characters, so the first 19 give vkCmdBeginRendering.
  if (length >= 3 && std::strcmp(name + length - 3, "KHR") == 0) {
    const std::string core(name, length - 3);
    return vkGetDeviceProcAddr(backend->Device(), core.c_str());
  }
  return nullptr;
}

VulkanBackend::VulkanBackend() { rateWindowStart_ = NowNanoseconds(); }

// Also runs after an Init that failed halfway, which is why DestroyResources tests what exists
// before it releases it.
VulkanBackend::~VulkanBackend() { DestroyResources(); }

// Builds everything in order of dependence: library, instance, surface, device, layouts, frame
// resources, swap chain, default images, samplers, overlay. A failing step returns false at once
// and leaves what was already made to DestroyResources.
bool VulkanBackend::Init(uint32_t width, uint32_t height) {
  ReversedDepth = 1;
  guestWidth_ = width;
  guestHeight_ = height;
  window_ = GetMainWindow();
  ReadTestSwitches();

  if (!LoadVulkanLibrary()) {
    Log(LogError, "vulkan: vulkan-1.dll not found");
    return false;
  }
  uint32_t version = 0;
  // A failed query is treated as version 0, so it ends in the same error as a version that is too
  // old.
  if (vkEnumerateInstanceVersion(&version) != VK_SUCCESS) version = 0;
  if (version < kApiVersion) {
    Log(LogError, "vulkan: version %u.%u, 1.3 is needed", version >> 22, (version >> 12) & 0x3FF);
    return false;
  }

  std::vector<const char*> extensions = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME};
  uint32_t count = 0;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS) {
    std::vector<VkExtensionProperties> list(count);
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, list.data()) >= 0) {
      list.resize(count);
      // The colour space extension is optional. Naming an extension the instance doesn't have
      // would make vkCreateInstance fail, so it's requested only when listed, and the member
      // records the outcome.
      colourSpaceExtension_ = HasExtension(list, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
  }
  if (colourSpaceExtension_) extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = CurrentTitle.log_name;
  app.apiVersion = kApiVersion;
  VkInstanceCreateInfo instanceInfo = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  instanceInfo.ppEnabledExtensionNames = extensions.data();
  if (!Created(vkCreateInstance(&instanceInfo, nullptr, &instance_), "vkCreateInstance")) {
    // After a failed call the handle's content can't be relied on. Null tells DestroyResources
    // that there is no instance to destroy.
    instance_ = VK_NULL_HANDLE;
    Log(LogError, "vulkan: no instance");
    return false;
  }
  LoadVulkanInstanceFunctions(instance_);

  VkWin32SurfaceCreateInfoKHR surfaceInfo = {VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
  surfaceInfo.hinstance = GetModuleHandleW(nullptr);
  surfaceInfo.hwnd = window_;
  // The window is tested first, so no surface is created for a window that is turned down.
  if (!WindowTakesSwapChain(window_, "vulkan") || !Created(vkCreateWin32SurfaceKHR(instance_, &surfaceInfo, nullptr, &surface_),
                           "vkCreateWin32SurfaceKHR")) {
    surface_ = VK_NULL_HANDLE;
    Log(LogError, "vulkan: no surface for the window");
    return false;
  }

  // The surface has to exist by now, because ChooseDevice asks each queue family whether it can
  // present to it. CreateLogicalDevice then works from the physical_ and family_ chosen there.
  if (!ChooseDevice() || !CreateLogicalDevice()) return false;

  // AllocateMemory reads the memory types and the device from allocator_, so both must be set
  // before the first buffer or image is created.
  vkGetPhysicalDeviceMemoryProperties(physical_, &allocator_.properties);
  allocator_.device = device_;
  if (!CreateLayouts()) return false;
  if (!CreateFrameResources()) return false;

  RECT client = {};
  GetClientRect(window_, &client);
  const LONG clientWidth = client.right - client.left, clientHeight = client.bottom - client.top;
  // Refreshes displayHdr_, which is passed to CreateSwapchain just below.
  UpdateDisplayHdr();
  const bool vsync = GetSettings().vsync;
  // An empty client area, as with a minimised window, is raised to 1x1 for the request. If no
  // chain can be made because the window has no area, noArea_ lets Init go on without one; other
  // failures end it.
  if (!CreateSwapchain(static_cast<uint32_t>(std::max<LONG>(clientWidth, 1)),
                       static_cast<uint32_t>(std::max<LONG>(clientHeight, 1)), vsync, displayHdr_) &&
      !noArea_) {
    return false;
  }

  BeginFrameCommands();
  CreateDefaultImages();
  if (!CreateSamplers()) return false;
  if (!InitOverlay()) return false;

  renderScale_ = GetRenderScale(guestHeight_);
  Log(LogInfo, "vulkan: %ux%u guest, %ux%u window, render scale %.3f", guestWidth_, guestHeight_,
      swapchain_ ? chainWidth_ : 0, swapchain_ ? chainHeight_ : 0, renderScale_);
  // Set together with the counter and only at the very end. DestroyResources lowers the counter
  // only when this flag is set, so a failed Init can't unbalance it.
  initialised_ = true;
  VulkanBackendsAlive.fetch_add(1);
  ReadTestSwitches();
  return true;
}

// Picks the suitable device with the highest Rank and stores its handle, properties and queue
// family. Every device is logged, including those that don't suit, so the log shows why one was
// passed over.
bool VulkanBackend::ChooseDevice() {
  uint32_t count = 0;
  std::vector<VkPhysicalDevice> devices;
  if (vkEnumeratePhysicalDevices(instance_, &count, nullptr) == VK_SUCCESS && count > 0) {
    devices.resize(count);
    // Setting the count to 0 empties the list in the resize below, so a failed call ends in the
    // ordinary no-device error.
    if (vkEnumeratePhysicalDevices(instance_, &count, devices.data()) < 0) count = 0;
    devices.resize(count);
  }
  int best = -1;
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties properties = {};
    vkGetPhysicalDeviceProperties(device, &properties);
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
    std::vector<VkQueueFamilyProperties> familyList(families);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &families, familyList.data());
    int family = -1;
    // Takes the first family that can both draw and present to this surface. The renderer creates
    // a single queue, so a device that splits the two between families is passed over.
    for (uint32_t i = 0; i < families && family < 0; ++i) {
      VkBool32 present = VK_FALSE;
      if ((familyList[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
          vkGetPhysicalDeviceSurfaceSupportKHR(device, i, surface_, &present) == VK_SUCCESS && present) {
        family = static_cast<int>(i);
      }
    }
    const bool suits = family >= 0 && VulkanDeviceSuits(device, properties.apiVersion);
    Log(LogInfo, "Vulkan device: %s, Vulkan %u.%u%s", properties.deviceName, (properties.apiVersion >> 22) & 0x7F,
        (properties.apiVersion >> 12) & 0x3FF, suits ? "" : ", lacks what the renderer needs");
    // The comparison is strict, so equal ranks keep the device listed first. With an integrated
    // device (2) followed by two discrete ones (3 and 3), the first discrete one is kept.
    if (suits && Rank(properties.deviceType) > best) {
      best = Rank(properties.deviceType);
      physical_ = device;
      properties_ = properties;
      family_ = static_cast<uint32_t>(family);
    }
  }
  if (best < 0) {
    Log(LogError, "vulkan: no device with Vulkan 1.3, push descriptors, geometry shaders and BC textures");
    return false;
  }
  Log(LogInfo, "Vulkan adapter: %s, driver %08X", properties_.deviceName, properties_.driverVersion);
  // Never below 16, whatever the driver reports: a limit of 4 becomes 16, while 256 stays 256. The
  // limit is a power of two, so the larger value satisfies both.
  uniformAlignment_ = std::max<uint64_t>(properties_.limits.minUniformBufferOffsetAlignment, 16);
  VkFormatProperties depth = {};
  vkGetPhysicalDeviceFormatProperties(physical_, VK_FORMAT_D32_SFLOAT_S8_UINT, &depth);
  // Linear filtering of this depth format is optional in Vulkan, so it's recorded for later
  // choices and isn't a condition for the device.
  depthFilter_ = (depth.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
  return true;
}

// Splits features into required ones, which are set to VK_TRUE outright because VulkanDeviceSuits
// tested them, and optional ones, which are copied from what the device reports. Asking for a
// feature the device lacks would make vkCreateDevice fail.
bool VulkanBackend::CreateLogicalDevice() {
  const auto extensions = DeviceExtensions(physical_);
  const bool borderExtension = HasExtension(extensions, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  VkPhysicalDeviceFeatures2 available = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // The structure is linked in only when its extension exists; otherwise its fields keep their
  // zeros and border colours stay off.
  if (borderExtension) available.pNext = &border;
  vkGetPhysicalDeviceFeatures2(physical_, &available);
  // Both features are needed. The second allows a sampler to be created without naming the format
  // of the images it will read.
  borderColours_ = borderExtension && border.customBorderColors && border.customBorderColorWithoutFormat;
  if (borderColours_) {
    VkPhysicalDeviceCustomBorderColorPropertiesEXT borderProperties = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &borderProperties};
    vkGetPhysicalDeviceProperties2(physical_, &properties);
    // The driver limits how many samplers with custom border colours may exist at once, so the
    // limit is kept beside the flag.
    maxBorderColourSamplers_ = borderProperties.maxCustomBorderColorSamplers;
  }
  anisotropy_ = available.features.samplerAnisotropy;
  wireframe_ = available.features.fillModeNonSolid;
  robustBuffers_ = available.features.robustBufferAccess;
  preciseQueries_ = available.features.occlusionQueryPrecise;

  // Only pointers to this value, the queue info and the feature structures are handed on, so all
  // of them must stay alive until vkCreateDevice returns.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = family_;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  std::vector<const char*> enabled = {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
  if (borderColours_) enabled.push_back(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);

  VkPhysicalDeviceCustomBorderColorFeaturesEXT borderOn = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  borderOn.customBorderColors = VK_TRUE;
  borderOn.customBorderColorWithoutFormat = VK_TRUE;
  VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  v13.synchronization2 = VK_TRUE;
  v13.dynamicRendering = VK_TRUE;
  // Added at the tail of the chain, which then runs features, v12, v13, borderOn. It goes with the
  // extension pushed above: the structure needs that extension to be enabled.
  if (borderColours_) v13.pNext = &borderOn;
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &v13};
  v12.timelineSemaphore = VK_TRUE;
  VkPhysicalDeviceFeatures2 features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v12};
  features.features.geometryShader = VK_TRUE;
  features.features.textureCompressionBC = VK_TRUE;
  features.features.samplerAnisotropy = anisotropy_;
  features.features.fillModeNonSolid = wireframe_;
  features.features.robustBufferAccess = robustBuffers_;
  features.features.occlusionQueryPrecise = preciseQueries_;

  // The features travel through pNext as VkPhysicalDeviceFeatures2, so pEnabledFeatures has to
  // stay null; Vulkan doesn't allow both.
  VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queueInfo;
  info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
  info.ppEnabledExtensionNames = enabled.data();
  if (!Created(vkCreateDevice(physical_, &info, nullptr, &device_), "vkCreateDevice")) {
    device_ = VK_NULL_HANDLE;
    Log(LogError, "vulkan: no device");
    return false;
  }
  if (const char* missing = LoadVulkanDeviceFunctions(device_)) {
    Log(LogError, "vulkan: the driver lacks %s", missing);
    return false;
  }
  // Marks that device functions may be called. If loading failed, the device exists without a full
  // set of functions, and DestroyResources then skips everything but destroying the device.
  deviceFunctions_ = true;
  vkGetDeviceQueue(device_, family_, 0, &queue_);
  Log(LogInfo,
      "Vulkan features: anisotropy %d, wireframe %d, robust buffers %d, border colours %d, depth filter %d, "
      "precise queries %d",
      anisotropy_, wireframe_, robustBuffers_, borderColours_, depthFilter_, preciseQueries_);
  return true;
}

bool VulkanBackend::CreateLayouts() {
  // Two uniform buffers (b0, b1), four images (t0-t3 at 4-7) and four
  // samplers (s0-s3 at 8-11), pushed with every draw and pass.
  VkDescriptorSetLayoutBinding bindings[10] = {};
  // The shaders' binding numbers, with 2 and 3 left unused. The index sets the type: 0-1 are
  // uniform buffers, 2-5 images, 6-9 samplers. Index 6, for example, is binding 8, the sampler s0.
  // A change here must match the shaders and the code that pushes the descriptors.
  const uint32_t numbers[10] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11};
  for (int i = 0; i < 10; ++i) {
    bindings[i].binding = numbers[i];
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_ALL_GRAPHICS;
    bindings[i].descriptorType = i < 2   ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                 : i < 6 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                         : VK_DESCRIPTOR_TYPE_SAMPLER;
  }
  VkDescriptorSetLayoutCreateInfo setInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  // With this flag descriptors are recorded straight into the command buffer, so no pool or set is
  // allocated for draws. The only descriptor pool created in InitOverlay is for Dear ImGui.
  setInfo.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  setInfo.bindingCount = 10;
  setInfo.pBindings = bindings;
  if (!Created(vkCreateDescriptorSetLayout(device_, &setInfo, nullptr, &setLayout_), "vkCreateDescriptorSetLayout")) {
    setLayout_ = VK_NULL_HANDLE;
    return false;
  }
  VkPipelineLayoutCreateInfo layoutInfo = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &setLayout_;
  if (!Created(vkCreatePipelineLayout(device_, &layoutInfo, nullptr, &pipelineLayout_), "vkCreatePipelineLayout")) {
    pipelineLayout_ = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

bool VulkanBackend::CreateSamplers() {
  VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = info.minFilter = VK_FILTER_LINEAR;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  // Without this the zeroed structure would give a maxLod of 0 and hold sampling at the first mip
  // level.
  info.maxLod = VK_LOD_CLAMP_NONE;
  if (!Created(vkCreateSampler(device_, &info, nullptr, &linearSampler_), "vkCreateSampler")) {
    linearSampler_ = VK_NULL_HANDLE;
    return false;
  }
  // The rest of the structure is reused, so the point sampler clamps to the edge and sees all mip
  // levels just as the linear one does.
  info.magFilter = info.minFilter = VK_FILTER_NEAREST;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  if (!Created(vkCreateSampler(device_, &info, nullptr, &pointSampler_), "vkCreateSampler")) {
    pointSampler_ = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Must follow the creation of the device and its queue, which are handed to Dear ImGui. A failure
// here makes Init fail as a whole; the renderer doesn't run without its overlay.
bool VulkanBackend::InitOverlay() {
  VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8};
  VkDescriptorPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Dear ImGui's backend gives back single descriptor sets, which Vulkan permits only for pools
  // created with this flag.
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = 8;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &size;
  if (!Created(vkCreateDescriptorPool(device_, &poolInfo, nullptr, &overlayPool_), "vkCreateDescriptorPool")) {
    overlayPool_ = VK_NULL_HANDLE;
    return false;
  }
  ImGui_ImplVulkan_InitInfo info = {};
  info.Instance = instance_;
  info.PhysicalDevice = physical_;
  info.Device = device_;
  info.QueueFamily = family_;
  info.Queue = queue_;
  info.DescriptorPool = overlayPool_;
  info.MinImageCount = 2;
  info.ImageCount = 3;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.UseDynamicRendering = true;
  // With dynamic rendering there is no render pass to take the format from, so the overlay's
  // pipeline is built for this one. The image view the overlay is drawn into has to have the same
  // format.
  info.ColorAttachmentFormat = VK_FORMAT_B8G8R8A8_UNORM;
  // Dear ImGui's context is shared state, so set-up happens under the UI mutex, as does the
  // shutdown in DestroyResources. In the condition below the functions must be loaded before the
  // backend's Init calls them.
  std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
  // Without the window's Dear ImGui context there is nothing to draw into.
  overlayReady_ = ImGui::GetCurrentContext() && ImGui_ImplVulkan_LoadFunctions(LoadOverlayVulkanFunction, this) &&
                  ImGui_ImplVulkan_Init(&info, VK_NULL_HANDLE);
  if (!overlayReady_) Log(LogError, "vulkan: the overlay could not be set up");
  return overlayReady_;
}

// Views go before the image they look at, and the image before its memory is handed back, since
// that range may be given to the next request at once. The GPU must be done with the image; Retire
// is the way out for one that may still be in use.
void VulkanBackend::DestroyImage(Image& image) {
  if (image.view) vkDestroyImageView(device_, image.view, nullptr);
  if (image.attachmentView) vkDestroyImageView(device_, image.attachmentView, nullptr);
  if (image.image) vkDestroyImage(device_, image.image, nullptr);
  FreeMemoryBlock(device_, allocator_.blocks.data(), image.allocation);
  // Clears the handles, so a later call on the same object doesn't destroy them twice.
  image = Image();
}

void VulkanBackend::DestroyBuffer(Buffer& buffer) {
  if (buffer.buffer) vkDestroyBuffer(device_, buffer.buffer, nullptr);
  FreeMemoryBlock(device_, allocator_.blocks.data(), buffer.allocation);
  buffer = Buffer();
}

// Takes down whatever Init managed to create, in roughly the reverse order. Handles are cleared as
// they go, so it can also run on a backend that was only partly built.
void VulkanBackend::DestroyResources() {
  if (initialised_) {
    // The reports the game polls are written before the renderer goes: the
    // frame's queries are submitted and waited for.
    WaitIdle();
    VulkanBackendsAlive.fetch_sub(1);
    initialised_ = false;
  }
  if (device_ && deviceFunctions_) {
    // Vulkan objects may not be destroyed while submitted work uses them. This wait also covers a
    // failed Init, which skips the WaitIdle above.
    vkDeviceWaitIdle(device_);
    DestroyDrawResources();
    // Comes before the overlay's descriptor pool is destroyed below, because Dear ImGui still
    // releases its own objects through it.
    if (overlayReady_) {
      std::lock_guard<std::recursive_mutex> lock(GetUiMutex());
      ImGui_ImplVulkan_Shutdown();
      overlayReady_ = false;
    }
    // A swap chain has to be gone before the surface it was made for, which is destroyed at the
    // end.
    ReleaseSwapchain();
    for (auto& [key, target] : targets_) {
      DestroyImage(target.image);
      DestroyImage(target.sampleCopy);
    }
    targets_.clear();
    boundColour_ = boundDepth_ = nullptr;
    DestroyBuffer(presentCopy_);
    DestroyReadbackResources();
    // The release lists hold retired images and overflow upload buffers that haven't been
    // destroyed yet. Destroying a command pool also frees the command buffers allocated from it.
    for (FrameSlot& slot : slots_) {
      DestroyResource(slot.release);
      DestroyBuffer(slot.uploadBuffer);
      if (slot.pool) vkDestroyCommandPool(device_, slot.pool, nullptr);
      if (slot.acquire) vkDestroySemaphore(device_, slot.acquire, nullptr);
      slot = FrameSlot();
    }
    if (timeline_) vkDestroySemaphore(device_, timeline_, nullptr);
    timeline_ = VK_NULL_HANDLE;
    for (auto& [key, pipeline] : passPipelines_) {
      if (pipeline) vkDestroyPipeline(device_, pipeline, nullptr);
    }
    passPipelines_.clear();
    for (auto& [key, module] : shaderModules_) {
      if (module) vkDestroyShaderModule(device_, module, nullptr);
    }
    shaderModules_.clear();
    if (linearSampler_) vkDestroySampler(device_, linearSampler_, nullptr);
    if (pointSampler_) vkDestroySampler(device_, pointSampler_, nullptr);
    linearSampler_ = pointSampler_ = VK_NULL_HANDLE;
    for (Image& image : defaults_) DestroyImage(image);
    DestroyImage(lut_);
    DestroyImage(hdrFrame_);
    DestroyImage(hdrOverlay_);
    if (overlayPool_) vkDestroyDescriptorPool(device_, overlayPool_, nullptr);
    if (pipelineLayout_) vkDestroyPipelineLayout(device_, pipelineLayout_, nullptr);
    if (setLayout_) vkDestroyDescriptorSetLayout(device_, setLayout_, nullptr);
    overlayPool_ = VK_NULL_HANDLE;
    pipelineLayout_ = VK_NULL_HANDLE;
    setLayout_ = VK_NULL_HANDLE;
    // Has to come after the last DestroyImage and DestroyBuffer, which still look up their blocks
    // in this list. FreeMemoryBlock only returns ranges to shared blocks and never frees the
    // blocks themselves, so that happens here; freeing mapped memory also unmaps it.
    for (MemoryBlock& block : allocator_.blocks) {
      if (block.memory) vkFreeMemory(device_, block.memory, nullptr);
    }
    allocator_.blocks.clear();
  }
  // Outside the block above, because a device whose functions didn't all load must be destroyed
  // too. The function pointer is tested since it may be among the missing ones.
  if (device_ && vkDestroyDevice) vkDestroyDevice(device_, nullptr);
  device_ = VK_NULL_HANDLE;
  if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
  surface_ = VK_NULL_HANDLE;
  if (instance_) vkDestroyInstance(instance_, nullptr);
  instance_ = VK_NULL_HANDLE;
  if (factory_) factory_->Release();
  factory_ = nullptr;
}

}  // namespace gpu
