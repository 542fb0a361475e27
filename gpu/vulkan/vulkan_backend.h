#pragma once
// The Vulkan 1.3 renderer: dynamic rendering, synchronization2, push
// descriptors, three frame slots on one timeline semaphore, a sub-allocator
// of device memory, the target cache at the render scale, and the swap chain
// that shows the front buffer through the gamma table with the overlay.
// Everything but WaitFrameSlot, IsDeviceLost and TakeFinishedCopy runs on the
// render thread.
// First: it includes windows.h and takes back the name DrawState.
#include "gpu/vulkan/vulkan_functions.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/backend.h"
#include "gpu/draw_constants.h"
#include "gpu/pipeline_state.h"
#include "gpu/texture_formats.h"
#include "gpu/texture_pack_key.h"
#include "gpu/visibility_ledger.h"
#include "gpu/texture_pack_files.h"
#include "gpu/vertex_input.h"
#include "gpu/frame_capture.h"
#include "gpu/copy_rules.h"
#include "gpu/vulkan/memory_ranges.h"
#include "gpu/pipeline_tables.h"

struct IDXGIFactory4;

namespace gpu {

struct TargetRecord;

// Backends whose Init succeeded and that are not destroyed yet.
extern std::atomic<int32_t> VulkanBackendsAlive;

// Whether a physical device has everything the renderer needs.
bool VulkanDeviceSuits(VkPhysicalDevice device, uint32_t apiVersion);
// Whether Vulkan can run here at all (no window needed); and that answer
// kept for the process.
bool ProbeVulkan();
bool IsVulkanUsable();

class VulkanBackend final : public Backend {
 public:
  struct Allocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint8_t* mapped = nullptr;
    int32_t block = -1;
  };
  struct MemoryBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    uint32_t type = 0;
    uint8_t linear = 0;
    uint8_t dedicated = 0;
    vulkan::FreeRanges free;
  };
  struct MemoryAllocator {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties properties = {};
    std::vector<MemoryBlock> blocks;
  };
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation allocation;
  };
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageView attachmentView = VK_NULL_HANDLE;
    Allocation allocation;
    uint32_t format = 0;
    uint32_t aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    uint32_t layout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint32_t width = 0, height = 0;
  };
  struct ImageDesc {
    uint32_t format = 0;
    uint32_t width = 0, height = 0;
    uint32_t usage = 0;
    uint32_t depth = 1;
    uint32_t levels = 1;
    uint8_t cube = 0;
  };
  struct ReleaseList {
    std::vector<Image> images;
    std::vector<Buffer> buffers;
    std::vector<VkSampler> samplers;
  };
  struct FrameSlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer upload = VK_NULL_HANDLE;
    VkCommandBuffer draw = VK_NULL_HANDLE;
    Buffer uploadBuffer;
    uint64_t used = 0;
    uint64_t timelineValue = 0;
    VkSemaphore acquire = VK_NULL_HANDLE;
    ReleaseList release;
  };
  struct Target {
    uint8_t depth = 0;
    uint32_t width = 0, height = 0;
    uint32_t hostWidth = 0, hostHeight = 0;
    uint32_t address = 0;
    uint32_t byteSize = 0;
    uint64_t writeStamp = 0;
    uint64_t contentHash = 0;
    uint8_t drawn = 0;
    std::vector<uint32_t> pixels;
    uint32_t format = 87;
    uint32_t guestFormat = 0x12;
    Image image;
    Image sampleCopy;
  };
  struct UploadSpace {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint8_t* host = nullptr;
  };
  struct PassDescription {
    const char* hlsl = nullptr;
    const char* vsEntry = nullptr;
    const char* psEntry = nullptr;
    uint32_t colorFormat = 0;
    uint8_t blend = 0;
    uint32_t writeMask = 15;
  };
  struct PresentPair {
    VkSemaphore wait = VK_NULL_HANDLE;
    VkSemaphore signal = VK_NULL_HANDLE;
  };

  VulkanBackend();
  ~VulkanBackend() override;

  bool Init(uint32_t width, uint32_t height) override;
  void Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color, float z,
             uint32_t stencil) override;
  void Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                 uint32_t points, float scaleX, float scaleY) override;
  void Present(const SurfaceRef& surface) override;
  void ReadBack(uint32_t address, uint32_t size) override;
  void Lock(uint32_t address, uint32_t size) override;
  bool TakeFinishedCopy(uint32_t address, uint32_t size) override;
  void StartCopy(uint32_t address) override;
  void BeginVisibilityTest() override;
  void EndVisibilityTest(uint32_t report) override;
  void WaitIdle() override;
  void SetGammaRamp(const uint8_t* ramp) override;
  void WaitFrameSlot(uint32_t frame) override;
  bool IsDeviceLost() override { return lost_.load(); }

  // Test hooks. The next submission fails as a lost device would.
  void InjectDeviceLoss() { injectLoss_ = true; }
  // Test hooks: the next acquire reports the chain out of date, or the
  // window's surface lost.
  void InjectOutOfDate() { injectedAcquire_ = VK_ERROR_OUT_OF_DATE_KHR; }
  void InjectSurfaceLoss() { injectedAcquire_ = VK_ERROR_SURFACE_LOST_KHR; }
  // Before Init: swap-chain images can be copied out, and every present
  // copies its final image into a buffer that PresentedPixels reads (after
  // WaitIdle): B8G8R8A8 rows of the chain's width.
  static bool ReadablePresents;
  // Test hook: an ordinary B8G8R8A8 chain is treated as an HDR10 chain, so
  // the intermediates and the HDR output pass run where no display offers
  // HDR10 (the picture then holds the PQ-encoded values).
  static bool TreatChainAsHdr10;
  // Test hooks: the swap-chain creation and the surface-capabilities query
  // answer these results instead (VK_SUCCESS: the call is made); the surface
  // offers no B8G8R8A8 format.
  static VkResult SwapchainResult;
  static VkResult SurfaceQueryResult;
  static bool HideBgra;
  // Test hook: every full-screen pass (blits, output passes) fails to draw.
  static bool RefusePasses;
  bool HasSwapchain() const { return swapchain_ != VK_NULL_HANDLE; }
  bool PresentedPixels(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height);
  // The environment's test switches for a run of the whole program
  // (vulkan_test_switches.cpp), read at the start and the end of Init.
  void ReadTestSwitches();
  void LogPresentedPicture();
  uint64_t FrameCounter() const { return frameCounter_; }
  uint64_t PresentCount() const { return presentCount_; }
  uint32_t SwapchainWidth() const { return chainWidth_; }
  uint32_t SwapchainHeight() const { return chainHeight_; }
  uint64_t SlotTimelineValue(uint32_t slot) const { return slots_[slot % 3].timelineValue; }
  size_t TargetCount() const { return targets_.size(); }
  const Target* BoundColour() const { return boundColour_; }
  const MemoryAllocator& Allocator() const { return allocator_; }
  VkDevice Device() const { return device_; }
  VkInstance Instance() const { return instance_; }

  // ---- Draws: shaders, pipelines, texture stages, samplers (vulkan_shaders.cpp,
  // vulkan_pipelines.cpp, vulkan_textures.cpp, vulkan_samplers.cpp, vulkan_draw.cpp).
  using Spirv = std::vector<uint32_t>;
  // What the draw binds to its four texture stages.
  struct StageTextures {
    StageBinding stages;  // kinds, flags, sampled targets, scales, spreads
    VkImageView views[4] = {};
    uint32_t levels[4] = {1, 1, 1, 1};
  };
  struct DrawBindings {
    VkDescriptorBufferInfo vc = {}, dc = {};
    VkImageView views[4] = {};
    VkSampler samplers[4] = {};
  };
  struct TextureEntry {
    Image image;
    texturedumper::TextureDesc desc;
    uint32_t dxgiFormat = 87;
    uint32_t levels = 1, width = 0, height = 0;
    uint64_t contentCheck = 0;
    uint64_t lastCheck = 0;
    uint64_t paletteHash = 0;
    // Dumps and replacement packs: the settings generation the texture was
    // last looked at under, its replacement key (0: none to ask for) and
    // whether the image now holds the pack's replacement.
    uint32_t packGeneration = LookAgain;
    uint64_t packKey = 0;
    bool replaced = false;
  };
  // A draw pipeline's creation, complete in itself so that a worker can run it.
  struct PipelineDescription {
    VkShaderModule vertex = VK_NULL_HANDLE, geometry = VK_NULL_HANDLE, pixel = VK_NULL_HANDLE;
    vulkan::PipelineShape shape;
  };

  // HLSL to SPIR-V with a memory cache; null when the text does not compile.
  // *key receives the shader key in every case.
  const Spirv* Compile(const std::string& source, const char* entry, const char* profile, uint64_t* key);
  VkPipeline CreateGraphicsPipeline(const PipelineDescription& description);
  // The module of a SPIR-V text, made once per content: a buffer freed and
  // another allocated at its address never finds the old module.
  VkShaderModule ShaderModule(const uint32_t* code, size_t bytes);
  size_t ShaderModuleCount() const { return shaderModules_.size(); }
  void BuildPipelineKey(const DrawState& state, const VertexInput& input, uint64_t vsKey, uint64_t psKey,
                        StateDesc& out);
  // `background`: a pipeline not made yet is made by the worker (points never).
  VkPipeline EnsurePipeline(const StateDesc& key, const Spirv* vertex, const Spirv* pixel, bool background);
  bool BindTextures(const DrawState& state, StageTextures& out);
  void EnsureSampler(const DrawState& state, const VertexInput& input, const StageTextures& stages,
                     DrawBindings& out);
  bool UploadConstants(const DrawState& state, const VertexShaderKey& vsKey, const StateDesc& key,
                       const StageTextures& stages, SurfaceSize guest, DrawConstants& dc, DrawBindings& out);
  // For passes: they bind pipelines of their own, so draws bind theirs again.
  void PushDrawBindings(const DrawBindings& bindings);
  void SetViewport(const DrawState& state, uint32_t guestWidth);
  void IssueDraw(const VertexInput& input);
  // Present's share: drops textures not used for 600 frames while the cache is large.
  void EvictTextures();
  // Dumps a texture whose contents or settings changed and learns its
  // replacement key; then, while a key is pending, asks the pack for it and
  // makes the entry's image from the replacement once it is there. False
  // when the image must be made again before the game's bytes go in.
  bool LookAtPacks(TextureEntry& entry, const TextureFormat& format, const uint32_t* palette, bool contentsChanged);
  bool MakeReplacement(TextureEntry& entry, const texturedumper::Image& replacement);
  // Test hooks.
  size_t DrawPipelineCount() const { return drawPipelines_.size(); }
  size_t SamplerCount() const { return samplers_.size(); }
  size_t TextureCount() const { return textures_.size(); }
  size_t CompiledShaderCount() const { return shaderBlobs_.size(); }
  // Waits until the background compiles and pipelines are done and takes them
  // in; WaitForWorker leaves them for the draws to take in.
  void FinishBackgroundWork();
  void WaitForWorker();
  // Shaders and pipelines asked of the worker and not taken in yet.
  size_t PendingBackgroundWork() const { return pendingShaders_.size() + pendingPipelines_.size(); }
  // What the last recorded draw bound, for a benchmark that records the same
  // draw straight into Vulkan.
  VkPipeline LastDrawPipeline() const { return lastPipeline_; }
  const DrawBindings& LastDrawBindings() const { return lastBindings_; }
  VkPipelineLayout PipelineLayout() const { return pipelineLayout_; }
  VkQueue Queue() const { return queue_; }
  uint32_t QueueFamily() const { return family_; }

 private:
  struct WorkResult {
    uint8_t pipeline = 0;  // 0: a compiled shader, 1: a pipeline
    uint64_t key = 0;
    std::unique_ptr<Spirv> spirv;
    VkPipeline made = VK_NULL_HANDLE;
  };
  void DestroyDrawResources();
  // Pipelines go before the compiles queued so far (see vulkan_shaders.cpp).
  void PostWork(std::function<WorkResult()> job, bool pipeline);
  // `all`: every finished pipeline, not only this frame's share.
  void TakeFinishedWork(bool all = false);
  bool DrawOnce(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices);
  // A draw into a colour surface placed over one depth buffer that samples
  // a texture placed over another becomes a copy of that depth buffer;
  // true when the draw was replaced so.
  bool CopyDepthInsteadOfDraw(const DrawState& state);
  const Spirv* ShaderFor(uint64_t stateKey, const std::function<std::string()>& generate, const char* profile,
                         bool background, uint64_t& shaderKey);
  VkImageView SampleTarget(const DrawState& state, Target& target, uint32_t stage, StageTextures& out);
  VkImageView SampleTexture(const DrawState& state, uint32_t stage, const texturedumper::TextureDesc& desc,
                            StageTextures& out);
  VkSampler SamplerFor(const vulkan::SamplerState& state);

  std::unordered_map<uint64_t, std::unique_ptr<Spirv>> shaderBlobs_;  // shader key -> SPIR-V or null
  std::unordered_map<uint64_t, uint64_t> shaderSources_;             // state key -> shader key
  std::unordered_map<uint64_t, VkPipeline> drawPipelines_;
  VkShaderModule spriteModules_[2] = {};
  std::unordered_map<uint64_t, TextureEntry> textures_;
  std::unordered_map<uint64_t, VkSampler> samplers_;
  uint32_t customBorderSamplers_ = 0;
  VertexInput vertexInput_;
  VkPipeline lastPipeline_ = VK_NULL_HANDLE;
  DrawBindings lastBindings_;
  // What the draw command buffer being recorded holds for draws: a draw binds
  // and uploads only what changed. Valid while `commands` and `submission`
  // (the timeline value of the last submission) still match; a pass's
  // pipeline and bindings make it invalid.
  struct RecordedForDraws {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    uint64_t submission = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    DrawBindings bindings;
    uint32_t blendColour = 0, stencilReference = 0;
    bool pushed = false, dynamicSet = false;
    // The constant blocks last uploaded (valid with the same submission).
    std::vector<uint8_t> vc, dc;
    VkDescriptorBufferInfo vcSpace = {}, dcSpace = {};
  } recorded_;
  bool RecordedIsCurrent();
  void BindDrawPipeline(VkPipeline pipeline, const DrawBindings& bindings, const DrawState& state);
  void PushDescriptors(const DrawBindings& bindings);
  uint64_t compileFailures_ = 0;
  // Background compiles and pipelines (async_shaders).
  std::thread worker_;
  std::mutex workMutex_;
  std::condition_variable workReady_;
  std::deque<std::function<WorkResult()>> work_, pipelineWork_;
  std::vector<WorkResult> finished_;
  // Made pipelines held back for a later frame, and the frame whose share
  // of new pipelines is being taken in.
  std::deque<WorkResult> madePipelines_;
  uint64_t shareFrame_ = ~0ull;
  uint32_t shareTaken_ = 0;
  uint32_t workInFlight_ = 0;
  bool workerStop_ = false;
  std::unordered_set<uint64_t> pendingShaders_, pendingPipelines_;
 public:

  bool InitOverlay();
  bool CreateSwapchain(uint32_t width, uint32_t height, bool vsync, bool displayHdr);
  // Destroys the chain with its views and semaphores; the device is idle.
  void ReleaseSwapchain();
  // A chain that could not be made (`why`; `result` the failed call's, taken
  // as an acquire's): none is kept, every present tries again, and one line
  // tells of the whole stretch. Returns false.
  bool ChainFailed(const char* why, VkResult result = VK_SUCCESS);
  // Makes the window's surface again after it was lost (the chain on it goes
  // first); false when none can be made or presented to.
  bool MakeSurfaceAgain();
  // What an acquire or present result says of the chain, its surface and the device.
  void NoteChainResult(VkResult result);
  void UpdateDisplayHdr();

  // Memory.
  static bool AllocateMemory(MemoryAllocator& allocator, const VkMemoryRequirements& requirements,
                             uint32_t requiredFlags, uint8_t linear, Allocation& out);
  static void FreeMemoryBlock(VkDevice device, MemoryBlock* blocks, Allocation& allocation);
  bool CreateBuffer(uint64_t size, uint32_t usage, uint32_t requiredFlags, Buffer& out);
  void DestroyResource(ReleaseList& list);
  UploadSpace AllocUpload(uint64_t size, uint64_t alignment);
  // The texture a level is copied into; the image must already be in
  // TRANSFER_DST_OPTIMAL in the upload command buffer.
  struct LevelDestination {
    VkImage image = VK_NULL_HANDLE;
    uint32_t dxgiFormat = 87;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  };
  void UploadTextureLevel(const LevelDestination& texture, uint32_t layer, uint32_t level,
                          const std::vector<uint8_t>& bytes, uint32_t rowPitch);

  // Images, rendering and passes.
  bool CreateImage(const ImageDesc& desc, Image& out);
  void CreateDefaultImages();
  void Transition(Image& image, uint32_t layout);
  // `clearColour`: a new pass that clears the whole colour image as it
  // loads it (lavapipe bins that clear with the scene; vkCmdClearAttachments
  // maps the image and clears it on the queue's thread).
  void BeginRendering(Image* colour, Image* depth, const VkClearColorValue* clearColour = nullptr);
  void EndRendering();
  void SetPassViewport(uint32_t width, uint32_t height);
  VkPipeline PassPipeline(const PassDescription& description);
  // False (nothing drawn) when no upload space is left for the constants.
  bool DrawPass(VkPipeline pipeline, const void* constants, uint64_t length, const VkImageView views[4]);

  // Render targets.
  Target* EnsureTarget(const SurfaceRef& surface, bool depth);
  Target* FindTarget(const SurfaceRef& surface);
  bool BindTargets(const DrawState& state);
  void UploadCpuPixels(Target& target, const SurfaceRef& surface);
  // Whether the game's CPU wrote the guest memory under a target since it was
  // last taken in: only a newer write stamp leads to hashing its bytes (the
  // new hash is kept); false when that memory cannot be read.
  static bool GuestPixelsChanged(Target& target);
  // The front end's record of a target: its kept pixels move into the
  // record, and KeepRecord moves them back with the format, byte size, stamp
  // and hash the front end set.
  static TargetRecord RecordOf(Target& target);
  static void KeepRecord(Target& target, TargetRecord& record);

  // Clears, copies, read-backs, late copies, visibility tests and the frame
  // capture's records (vulkan_clear.cpp, vulkan_copies.cpp,
  // vulkan_readback.cpp, vulkan_visibility.cpp, vulkan_capture.cpp).
  struct LateCopy {
    uint32_t address = 0;
    Buffer buffers[3];
    vulkan::LateCopySlots slots;  // timeline, queuedAt, taken and next of the three buffers
    Image image;
    uint32_t width = 0, height = 0;
    uint32_t guestFormat = 0x12;
  };
  bool CopyToReadback(Image& source, Image& destination, uint32_t width, uint32_t height, uint32_t samples,
                      float brightness);
  void CopyImageToBuffer(Image& image, const Buffer& buffer, uint32_t width, uint32_t height);
  bool MapReadback(Image& image, uint32_t width, uint32_t height, std::vector<uint8_t>& out);
  // The query pool that holds a ledger slot, made at its first use; null
  // when it cannot be made.
  VkQueryPool QueryPoolFor(uint32_t slot);
  int32_t BeginOcclusionQuery(uint32_t countingEnabled);
  // The bound target's scale turns host samples into guest pixels.
  void EndOcclusionQuery(int32_t query);
  // The guest pixels of the bound target, which a draw counts when its query
  // cannot be read; the guest screen without one.
  uint32_t CountedTargetPixels() const;
  void RetireVisibilityTests();
  void DumpBoundTargets(uint32_t header, uint32_t data);
  void DumpTarget(Image& image, uint32_t width, uint32_t height, float scale, const char* name);
  // The texture part of a captured draw's line; 2D textures it samples are
  // listed once per capture to be written when the capture ends.
  void LogTextures(const DrawState& state, const StageTextures& stages);
  // Present's part of a capture: ends the open one, or opens one on request.
  void CaptureAtPresent(const SurfaceRef& surface);
  CaptureState& Capture() { return capture_; }
  size_t OpenVisibilityTests() const { return visibility_.OpenTests(); }

 private:
  // Init steps and teardown.
  bool ChooseDevice();
  bool CreateLogicalDevice();
  bool CreateLayouts();
  bool CreateSamplers();
  void DestroyResources();
  void DestroyImage(Image& image);
  void DestroyBuffer(Buffer& buffer);
  void Retire(Image& image);  // onto the current slot's release list

  // Frame slots.
  FrameSlot& Slot() { return slots_[frameCounter_ % 3]; }
  bool CreateFrameResources();
  void BeginFrameCommands();
  void StartSlot(FrameSlot& slot);
  void Submit(bool wait, const PresentPair* present);
  void Rotate();
  void WaitTimeline(uint64_t value);

  // Presentation.
  void RefreshGammaTable();
  void DrawFinalImage(Image& acquired, Target* front);
  // plainCopy: the copy pass, when the gamma table is the identity.
  void DrawLutPass(Target& front, bool plainCopy = false);
  void RenderOverlay();
  void CopyPresented(Image& acquired);
  // Every target made again at the new scale from its old contents.
  void ChangeRenderScale(float scale);

  VkPipeline CreateGraphicsPipeline(VkShaderModule vs, VkShaderModule ps, uint32_t colourFormat, bool blend,
                                    uint32_t writeMask);
  uint64_t TargetCacheKey(uint32_t address, bool depth, uint32_t width, uint32_t height) const;
  void NoteTargetUse(uint32_t address);

  // Vulkan core.
  HWND window_ = nullptr;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties_ = {};
  uint32_t family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  bool deviceFunctions_ = false;
  bool initialised_ = false;
  VkQueue queue_ = VK_NULL_HANDLE;
  MemoryAllocator allocator_;

  // Capabilities.
  bool anisotropy_ = false, wireframe_ = false, robustBuffers_ = false, borderColours_ = false;
  bool preciseQueries_ = false, depthFilter_ = false;
  uint32_t maxBorderColourSamplers_ = 0;
  uint64_t uniformAlignment_ = 256;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;

  // Frame slots and submission.
  FrameSlot slots_[3];
  uint64_t frameCounter_ = 0;
  VkSemaphore timeline_ = VK_NULL_HANDLE;
  uint64_t timelineCounter_ = 0;
  std::atomic<bool> lost_{false};
  std::atomic<uint64_t> presentValues_[4] = {};
  bool injectLoss_ = false;
  bool logPresents_ = false;

  // Rendering state.
  bool renderingActive_ = false;
  Image* renderingColour_ = nullptr;
  Image* renderingDepth_ = nullptr;
  bool attachmentBarrierPending_ = true;
  bool colourSpaceExtension_ = false;

  // Display and swap chain.
  IDXGIFactory4* factory_ = nullptr;
  HMONITOR monitor_ = nullptr;
  bool displayHdr_ = false, chainDisplayHdr_ = false, hdr10Chain_ = false;
  float sdrWhite_ = 200.0f;
  Image hdrFrame_, hdrOverlay_;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  std::vector<Image> chainImages_;
  std::vector<VkSemaphore> renderFinished_;
  uint32_t chainWidth_ = 0, chainHeight_ = 0;
  bool chainVsync_ = true;
  bool chainStale_ = false;
  VkResult injectedAcquire_ = VK_SUCCESS;
  bool surfaceLost_ = false;  // the next chain is made on a new surface
  uint32_t chainFailures_ = 0;  // failed creations since the last chain was made
  bool noArea_ = false;
  Buffer presentCopy_;
  uint32_t presentCopyWidth_ = 0, presentCopyHeight_ = 0;

  // Overlay.
  VkDescriptorPool overlayPool_ = VK_NULL_HANDLE;
  bool overlayReady_ = false;

  // Default images, samplers, gamma table.
  Image defaults_[4];
  Image lut_;
  VkSampler linearSampler_ = VK_NULL_HANDLE, pointSampler_ = VK_NULL_HANDLE;
  uint8_t ramp_[768] = {};
  bool lutDirty_ = false;
  bool lutInUse_ = false;

  // Caches.
  std::unordered_map<uint64_t, VkPipeline> passPipelines_;
  std::unordered_map<uint64_t, VkShaderModule> shaderModules_;  // by content hash
  std::unordered_map<uint64_t, Target> targets_;
  std::unordered_map<uint32_t, uint64_t> lastTargetUse_;
  struct UseRing {
    uint32_t address = 0;
    uint64_t present = ~0ull;
  } useRing_[4];
  uint32_t useRingNext_ = 0;
  Target* boundColour_ = nullptr;
  Target* boundDepth_ = nullptr;

  // Guest size and render scale.
  uint32_t guestWidth_ = 640, guestHeight_ = 480;
  float renderScale_ = 1.0f;

  // Frame statistics.
  uint64_t presentCount_ = 0;
  std::atomic<uint64_t> presentCountCopy_{0};
  double framesPerSecond_ = 0;
  uint64_t rateWindowStart_ = 0;
  uint64_t rateWindowFrames_ = 0;

  // Clears, copies, read-backs, late copies, visibility tests, capture.
  Target* ReadableTarget(uint32_t address);
  void ClearAttachments(Target& target, uint32_t flags, uint32_t color, float z, uint32_t stencil,
                        const std::vector<VkClearRect>& areas);
  void ClearMasked(Target& target, uint32_t color, uint32_t mask,
                   const std::vector<VkClearRect>& areas);
  void CopyTargetImage(Target& source, Target& destination, uint32_t count, uint32_t rects, uint32_t points);
  void CopyTargetScaled(Target& source, Target& destination, uint32_t count, uint32_t rects, uint32_t points,
                        float scaleX, float scaleY);
  void DestroyReadbackResources();
  VkPipeline BlitPipeline(uint32_t colourFormat);  // the blit pass, write mask 15
  std::mutex lateCopyMutex_;
  std::unordered_map<uint32_t, LateCopy, vulkan::AddressHash> lateCopies_;
  // The ledger's slots in pools of QueryPoolStart, as it grows, and per slot
  // the timeline value of the submission that ran its last query.
  std::vector<VkQueryPool> queryPools_;
  std::vector<uint64_t> queryTimeline_;
  VisibilityLedger visibility_;
  CaptureState capture_;
  uint32_t lastDumped_ = 0;
  struct TextureToDump {
    uint64_t key = 0;  // texture-cache key
    uint32_t address = 0;
    uint32_t width = 0, height = 0;
  };
  std::vector<TextureToDump> texturesToDump_;
};

// Records one synchronization2 layout barrier over the whole image and
// stores the new layout.
void RecordLayoutBarrier(VkCommandBuffer commands, VulkanBackend::Image& image, uint32_t layout);

}  // namespace gpu
