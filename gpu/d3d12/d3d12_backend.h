#pragma once
// The Direct3D 12 renderer: one direct queue and command list, three frame
// slots on one fence with their upload buffers, descriptor shares and
// deferred releases; the shared root signature; shaders compiled through a
// memory and a disk cache, pipelines keyed by PsoKey, both made on worker
// threads when asynchronous compilation is on; and the target cache at the
// render scale. Everything but WaitFrameSlot and IsDeviceLost runs on the
// render thread.
#include "gpu/d3d12/d3d12_api.h"  // first: see there

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/backend.h"
#include "gpu/d3d12/d3d12_context.h"
#include "gpu/d3d12/d3d12_output.h"
#include "gpu/d3d12/pso_key.h"
#include "gpu/draw_constants.h"
#include "gpu/draw_helpers.h"
#include "gpu/frame_capture.h"
#include "gpu/texture_formats.h"
#include "gpu/texture_pack_key.h"
#include "gpu/visibility_ledger.h"
#include "gpu/vertex_input.h"

namespace gpu {

struct VertexInput;
struct VertexShaderKey;
struct DrawConstants;

// Fills the description from the key; the caller has zeroed it and sets the
// input layout and any geometry shader itself.
void BuildPipelineDesc(ID3D12RootSignature* root, const PsoKey& key, ID3DBlob* vertex, ID3DBlob* pixel,
                       D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);

class D3D12Backend final : public Backend, public Context, private d3d12::SceneHooks {
 public:
  struct FrameSlot {
    ComRef<ID3D12CommandAllocator> allocator;
    ComRef<ID3D12Resource> upload;
    uint8_t* mapped = nullptr;
    uint64_t uploadUsed = 0;
    uint64_t fenceValue = 0;  // 0: never submitted
    std::vector<ComRef<IUnknown>> deferred;
    uint32_t descriptorsUsed = 0;
  };
  struct TargetRecord : gpu::TargetRecord {
    uint32_t format = 87;
    float colourScale = 1.0f;
    ComRef<ID3D12Resource> resource;
    uint32_t viewIndex = 0;
    uint32_t state = 0;
    ComRef<ID3D12Resource> samplingCopy;
    uint32_t samplingState = D3D12_RESOURCE_STATE_COPY_DEST;
  };
  struct BoundState {
    ID3D12PipelineState* pipeline = nullptr;
    uint32_t topology = 0;
    uint8_t viewportValid = 0;
    float viewport[6] = {};
    uint32_t scissor[4] = {};
    uint8_t blendValid = 0;
    float blendFactor[4] = {};
    uint32_t stencilRef = 0;
    uint64_t root0 = 0, root1 = 0;
    uint32_t viewTable = ~0u, samplerTable = ~0u;
  };
  struct UploadAllocation {
    ID3D12Resource* buffer = nullptr;
    uint64_t offset = 0;
    uint8_t* cpu = nullptr;
    uint64_t gpu = 0;
  };
  struct Finished {
    uint64_t key = 0;
    uint8_t isPipeline = 0;
    ComRef<ID3DBlob> blob;
    ComRef<ID3D12PipelineState> pipeline;
  };

  D3D12Backend();
  ~D3D12Backend() override;

  bool Init(uint32_t width, uint32_t height) override;
  void Present(const SurfaceRef& surface) override;
  void SetGammaRamp(const uint8_t* ramp) override;
  void WaitFrameSlot(uint32_t frame) override;
  bool IsDeviceLost() override;

  // Submission and frame slots.
  void Submit(bool wait);
  uint64_t FrameCounter() const { return frameCounter_; }
  uint64_t SlotFenceValue(uint32_t slot) const { return slots_[slot % 3].fenceValue; }
  uint64_t CompletedFence() const { return fence_ ? fence_->GetCompletedValue() : 0; }

  // Per-frame allocators and pass draws.
  uint32_t AllocDescriptors(uint32_t n);
  uint32_t DefaultSamplerTable();
  void AllocUpload(UploadAllocation& out, uint64_t size, uint64_t alignment);
  // A committed buffer of a heap type in a state; null when it cannot be made.
  ComRef<ID3D12Resource> CreateBuffer(uint32_t heapType, uint64_t bytes, uint32_t state);
  // The view table (all its d3d12::ViewsPerTable views, the first `written`
  // left for the pass to write, the rest null views) and the default sampler
  // table of a pass. Either may submit, which starts a new command list: a
  // pass takes them before it uploads its constants and binds its output.
  struct PassTables {
    uint32_t views = 0, samplers = 0;
  };
  PassTables TakePassTables(uint32_t written);
  void DrawPass(ID3D12PipelineState* pipeline, uint64_t constants, const PassTables& tables);
  // Binds a target (either may be null) as the output of the next pass
  // draws, with a viewport and scissor over all of it; an early submit
  // within the frame binds it again.
  void SetOutput(TargetRecord* colour, TargetRecord* depth);
  // The CPU handle of a descriptor of the shader-visible view heap.
  D3D12_CPU_DESCRIPTOR_HANDLE ViewHandle(uint32_t index) const;
  uint32_t DescriptorsUsed() const { return slots_[frameCounter_ % 3].descriptorsUsed; }
  uint64_t UploadUsed() const { return slots_[frameCounter_ % 3].uploadUsed; }

  // Render targets.
  TargetRecord* EnsureTarget(const SurfaceRef& ref, bool isDepth);
  TargetRecord* FindTarget(const SurfaceRef& ref, bool isDepth);
  ID3D12Resource* CopyTarget(TargetRecord& record);
  void Transition(ID3D12Resource* resource, uint32_t& state, uint32_t wanted);
  D3D12_CPU_DESCRIPTOR_HANDLE RenderTargetView(uint32_t index) const;
  D3D12_CPU_DESCRIPTOR_HANDLE DepthStencilView(uint32_t index) const;
  size_t TargetCount() const { return targets_.size(); }
  size_t FreeRenderTargetViews() const { return freeRtvs_.size(); }
  TargetRecord* BoundColour() const { return boundColour_; }
  TargetRecord* BoundDepth() const { return boundDepth_; }
  void SetBoundTargets(TargetRecord* colour, TargetRecord* depth) { boundColour_ = colour, boundDepth_ = depth; }
  float RenderScale() const { return renderScale_; }
  // Test hook: the scale the next targets are made at.
  void SetRenderScale(float scale) { renderScale_ = pinnedScale_ = scale; }
  uint64_t LastTargetUse(uint32_t address) const;

  // Shaders and pipelines.
  ID3DBlob* Compile(const std::string& source, const char* entry, const char* profile, uint64_t& key,
                    bool asyncAllowed);
  std::filesystem::path ShaderCachePath(uint64_t key) const;
  void BuildBlendState(const DrawState& state, const VertexInput& input, uint64_t vertexKey, uint64_t pixelKey,
                       PsoKey& out) const;
  // `asyncAllowed` false: a pipeline still with the workers is made here.
  ID3D12PipelineState* EnsurePipeline(const PsoKey& key, ID3DBlob* vertex, ID3DBlob* pixel,
                                      bool asyncAllowed = true);
  // The pipeline of a full-screen pass of a text's "vs" and a pixel entry
  // into one target of the format, without blending; null when it cannot be made.
  ID3D12PipelineState* PassPipeline(const char* text, const char* entry, uint32_t colourFormat);
  // Moves the workers' results into the caches; what Draw does first.
  void DrainFinished();
  void PostJob(std::function<void()> job);
  size_t WorkerThreads() const { return workers_.size(); }
  bool IsPending(uint64_t key) const { return pending_.count(key) != 0; }
  bool IsFreshlyCompiled(uint64_t key) const { return fresh_.count(key) != 0; }

  // Statistics of the current frame, read by the hitch line and the tests.
  struct FrameStats {
    uint32_t compiled = 0, fromDisk = 0, jobs = 0, pipelines = 0;
    double compileMs = 0, pipelineMs = 0;
    uint32_t textureUploads = 0, newTextures = 0;  // the texture cache's, for the hitch line
    double uploadMs = 0;
  };
  const FrameStats& Stats() const { return stats_; }

  // Test hooks. Before Init: start without a swap chain (a device whose
  // factory cannot make one still draws offscreen), keep shader files in
  // another folder, answer the asynchronous-compile setting.
  void StartWithoutWindow() { windowless_ = true; }
  void SetShaderCacheFolder(const std::filesystem::path& folder) { cacheFolder_ = folder; }
  void SetAsyncShaders(int value) { asyncOverride_ = value; }
  // Test hook: the device counts as removed from now on.
  void InjectDeviceLoss() { lossInjected_.store(true); }
  // The target's pixels as B8G8R8A8 words, host size, after waiting for the GPU.
  bool ReadTargetPixels(TargetRecord& record, std::vector<uint32_t>& pixels);
  ID3D12Device* Device() const { return device_.Get(); }
  ID3D12GraphicsCommandList* CommandList() const { return list_.Get(); }
  // The last presented picture (VARNIX_D3D12_TEST=readback logs it).
  bool PresentedPixels(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height);

  // The output side: present, HDR10 output, full-screen passes and the
  // upscalers, XeSS with its scene, and the context slots.
  ID3D12Device* Device() override { return device_.Get(); }
  ID3D12GraphicsCommandList* CommandList() override { return list_.Get(); }
  void Transition(ID3D12Resource* resource, uint32_t* tracked, uint32_t state) override;
  void DeferRelease(ComRef<IUnknown>& object) override;
  D3D12_CPU_DESCRIPTOR_HANDLE CpuDescriptor(const gpu::TargetRecord& target) override;
  ID3D12Resource* CopyTarget(gpu::TargetRecord& target) override;
  void DrawTexturedQuad(ID3D12Resource* texture, uint32_t viewFormat, const float uv[4],
                        const BlitOptions& options) override;
  bool FullscreenPass(const char* text, const char* entry, int32_t outputFormat, D3D12_CPU_DESCRIPTOR_HANDLE targetView,
                      uint32_t width, uint32_t height, ID3D12Resource* const textures[3],
                      const int32_t viewFormats[3], const float constants[8], float blendFactor) override;
  void DumpTexture(gpu::TargetRecord& target, const char* name, float colourScale) override;
  void GuestSize(uint32_t* width, uint32_t* height) override;
  uint64_t FrameNumber() override { return frameNumber_.load(); }
  bool FullscreenPass(const char* text, const char* entry, int32_t outputFormat, D3D12_CPU_DESCRIPTOR_HANDLE targetView,
                      uint32_t width, uint32_t height, ID3D12Resource* const textures[3],
                      const int32_t viewFormats[3], const float* constants, uint32_t floatCount, float blendFactor);
  void UpscaleAndCompose(TargetRecord* front, D3D12_CPU_DESCRIPTOR_HANDLE outputView);
  void UpscalerPassFailed(const char* name);
  bool EnsureUpscaleTarget(uint32_t width, uint32_t height);
  void AcquireBackBuffers();
  void RenderOverlay();
  // XeSS and its scene; the draw path calls TrackXessScene before each draw
  // (flags 0) and from Clear, RecordXessTransform after the draw's constants
  // are filled, and ClassifyXessDraw after the draw was issued.
  bool InitXess(uint32_t renderWidth, uint32_t renderHeight, uint32_t outputWidth, uint32_t outputHeight);
  bool EnsureXessFrameResources(XessFrame& entry);
  void RunXess(const char* where);
  void TrackXessScene(const DrawState& state, uint32_t clearFlags);
  bool TakeXessScene();
  void ClassifyXessDraw(const DrawState& state, const VertexInput& input, const VertexShaderKey& vsKey,
                        const PsoKey& psoKey, uint32_t primitive, uint32_t vertexCount);
  void RecordXessTransform(const DrawState& state, const VertexShaderKey& vsKey, const DrawConstants& constants,
                           uint32_t vertexCount);
  bool XessActive() const;
  const XessState& Xess() const { return xess_; }
  const PresentState& Output() const { return out_; }
  // Test hooks: the display the next display check finds; the window size
  // of a renderer without a swap chain (its back buffers are offscreen
  // textures); the folder libxess.dll is loaded from.
  void SetDisplayAnswer(const DisplayAnswer& answer) { out_.display = answer, out_.displayInjected = true, out_.monitor = nullptr; }
  void SetWindowSize(uint32_t width, uint32_t height) { testWindowWidth_ = width, testWindowHeight_ = height, testWindowSet_ = true; }
  void SetXessFolder(const std::wstring& folder) { xess_.folder = folder; }
  uint32_t WindowWidth() const { return windowWidth_; }
  uint32_t WindowHeight() const { return windowHeight_; }

 private:
  FrameSlot& Slot() { return slots_[frameCounter_ % 3]; }
  void CheckDisplay();
  void ConfigureOutput();
  ID3D12Resource* BackBuffer(uint32_t& index, uint32_t*& state);
  bool EnsureOutputTexture(OutputTexture& texture, uint32_t width, uint32_t height, uint32_t format,
                           uint32_t viewSlot, bool renderTarget, const float* clear);
  void HdrOutput(TargetRecord* front, ID3D12Resource* buffer, uint32_t& state, uint32_t index);
  // A pass over a viewport of its own; blendFactor -2 blends by source alpha.
  bool DrawFullscreen(const char* text, const char* entry, int32_t outputFormat, D3D12_CPU_DESCRIPTOR_HANDLE targetView,
                      const D3D12_VIEWPORT& viewport, const D3D12_RECT& scissor, ID3D12Resource* const textures[3],
                      const int32_t viewFormats[3], const float* constants, uint32_t floatCount, float blendFactor);
  void ComposeBlit(ID3D12Resource* source, uint32_t format, D3D12_CPU_DESCRIPTOR_HANDLE target,
                   const D3D12_VIEWPORT& viewport, const D3D12_RECT& scissor, const float uv[4],
                   const BlitOptions& options);
  void XessPresentCheck(uint32_t address);
  // Writes a texture of the output side into the open capture.
  void DumpOutputTexture(OutputTexture& texture, const char* name, uint32_t width, uint32_t height);
  void KeepStatistics(int64_t swapStart);
  void RebuildTargets();
  void XessOff(const char* reason, long code);
  bool LoadXess();
  void ReleaseXess();
  // Draws the motion vectors; false when the pass did not draw.
  bool XessMotion(TargetRecord& colour, TargetRecord& depth);
  // The scene tracker's requests.
  bool TakeScene() override { return TakeXessScene(); }
  void RunScene(const char* where) override { RunXess(where); }
  bool FrameEntry(uint32_t address, bool& valid) override;
  void MoveFrameEntry(uint32_t from, uint32_t to) override;
  void BeginScene(uint32_t address, bool continued) override;
  const DrawState* trackedState_ = nullptr;  // the clear's or draw's state while the tracker runs
  bool CreateHeaps();
  bool CreateRootSignature();
  bool CreateFrameSlots();
  bool CreateSwapChain();
  void RetireSlot(FrameSlot& slot);
  void ReopenCommandList(FrameSlot& slot);
  void WaitFenceValue(uint64_t value);
  void AdvanceFrame();
  void ResetBindings();
  void ApplyOutput();
  void StopWorkers();
  void WorkerMain();
  bool UseAsync() const;
  TargetRecord* LookupTarget(const SurfaceRef& ref, bool isDepth, uint64_t& key, bool& hit, uint32_t& address,
                             uint32_t& width, uint32_t& height);
  void NoteTargetUse(uint32_t address);
  void RetireTarget(uint64_t key);
  void DropDiskShader(uint64_t key);
  ComRef<ID3D12PipelineState> CreatePipeline(const PsoKey& key, ID3DBlob* vertex, ID3DBlob* pixel,
                                             ID3DBlob* geometry);
  bool CopyPresented(ID3D12Resource* buffer, uint32_t& state);

  // Device, queue, swap chain.
  HWND window_ = nullptr;
  ComRef<IDXGIFactory4> factory_;
  ComRef<ID3D12Device> device_;
  ComRef<ID3D12CommandQueue> queue_;
  ComRef<IDXGISwapChain3> swapChain_;
  ComRef<ID3D12Resource> chainBuffers_[3];
  uint32_t chainStates_[3] = {};
  bool tearing_ = false;
  bool windowless_ = false;
  std::atomic<bool> lossInjected_{false};

  // Fence, frame slots, command list.
  ComRef<ID3D12Fence> fence_;
  HANDLE fenceEvent_ = nullptr;
  HANDLE titleEvent_ = nullptr;
  std::mutex titleEventMutex_;
  bool initialised_ = false;
  bool overlayReady_ = false;
  uint64_t lastFence_ = 0;
  FrameSlot slots_[3];
  uint64_t frameCounter_ = 0;
  std::unordered_map<uint64_t, uint32_t> tableCache_;
  ComRef<ID3D12GraphicsCommandList> list_;

  // Heaps.
  ComRef<ID3D12DescriptorHeap> viewHeap_, samplerHeap_, rtvHeap_, dsvHeap_, fontHeap_;
  uint32_t viewIncrement_ = 0, samplerIncrement_ = 0, rtvIncrement_ = 0, dsvIncrement_ = 0;
  std::vector<uint32_t> freeRtvs_, freeDsvs_;
  ComRef<ID3D12RootSignature> root_;

  // Shaders and pipelines.
  std::filesystem::path cacheFolder_;
  std::unordered_map<uint64_t, ComRef<ID3DBlob>> shaders_;
  std::unordered_set<uint64_t> fromDisk_;
  // Keys whose cache file the device refused: compiled afresh for the rest
  // of the run, whether or not the file could be deleted.
  std::unordered_set<uint64_t> refusedFiles_;
  std::unordered_map<uint64_t, ComRef<ID3D12PipelineState>> pipelines_;
  int asyncOverride_ = -1;

  // Worker pool.
  std::vector<std::thread> workers_;
  std::mutex poolMutex_;
  std::condition_variable poolWake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Finished> finished_;
  std::atomic<uint8_t> finishedFlag_{0};
  uint8_t stop_ = 0;
  bool workersFailed_ = false;
  std::unordered_set<uint64_t> pending_, fresh_;

  // Sampler tables.
  std::unordered_map<uint64_t, uint32_t> samplerTables_;
  uint32_t samplerPosition_ = 0;

  // Targets.
  std::unordered_map<uint64_t, TargetRecord> targets_;
  std::unordered_map<uint32_t, uint64_t> lastUse_;
  struct UseEntry {
    uint32_t address = 0;
    uint64_t frame = ~0ull;
  } useRing_[4];
  uint32_t useRingPosition_ = 0;
  BoundState bound_;
  struct OutputBinding {
    bool hasColour = false, hasDepth = false;
    D3D12_CPU_DESCRIPTOR_HANDLE colour = {}, depth = {};
    D3D12_VIEWPORT viewport = {};
    D3D12_RECT scissor = {};
  } output_;
  std::unordered_map<uint64_t, ComRef<ID3D12PipelineState>> passPipelines_;
  TargetRecord* boundColour_ = nullptr;
  TargetRecord* boundDepth_ = nullptr;

  // Guest size, window size, render scale, gamma.
  uint32_t guestWidth_ = 640, guestHeight_ = 480;
  uint32_t windowWidth_ = 1, windowHeight_ = 1;
  float renderScale_ = 1.0f;
  uint8_t ramp_[768] = {};

  // Frame numbers and latency values shared with the title thread.
  std::atomic<uint64_t> frameNumber_{0};
  std::atomic<uint64_t> latency_[4] = {};
  FrameStats stats_;

  // The last presented picture when presents are read back.
  bool readablePresents_ = false;
  ComRef<ID3D12Resource> presentCopy_;
  uint32_t presentWidth_ = 0, presentHeight_ = 0;

  // The output side.
  PresentState out_;
  XessState xess_;
  ContextExtensionObject* extension_ = nullptr;
  uint32_t testWindowWidth_ = 0, testWindowHeight_ = 0;
  bool testWindowSet_ = false;
  float pinnedScale_ = 0;  // a test's scale in place of the render-percent rule
  std::atomic<uint64_t> gpuWaitUs_{0};
 public:
  // Draws, texture stages, clears, copies, read-back, visibility tests.
  // The texture stages of one draw: what the constants and the pixel-shader
  // key read (the front end's stage record), then the four views and the
  // four resources back to back, hashed as the key of the view table.
  struct TextureBindings {
    StageBinding stages;
    D3D12_SHADER_RESOURCE_VIEW_DESC srv[4];
    ID3D12Resource* resource[4];
    uint32_t levels[4];
  };
  // A guest texture's host copy, or an image of the replacement pack.
  struct TextureRecord {
    ComRef<ID3D12Resource> resource;
    texturedumper::TextureDesc desc;
    uint32_t format = 0, levels = 1;
    uint32_t width = 1, height = 1;  // of the host texture
    uint64_t contentHash = 0, frameStamp = 0, paletteHash = 0;
    TextureRecord* replacement = nullptr;
    uint64_t packHash = 0;
    uint32_t packGeneration = LookAgain;
    uint32_t state = D3D12_RESOURCE_STATE_COPY_DEST;
  };
  struct ScaleOptions {
    uint32_t taps = 1;
    ID3D12Resource* reuse = nullptr;
    uint32_t reuseState = D3D12_RESOURCE_STATE_COPY_SOURCE;
    float colourScale = 1.0f;
  };
  // The ring of asynchronous copies of one guest address.
  struct LateCopy {
    ComRef<ID3D12Resource> buffers[3];
    ComRef<ID3D12Resource> scaled;
    uint32_t scaledState = D3D12_RESOURCE_STATE_COPY_SOURCE;
    uint64_t fences[3] = {}, frames[3] = {};
    uint64_t taken = 0;
    uint32_t width = 0, height = 0, rowPitch = 0, next = 0;
    uint32_t guestFormat = 0x12;
  };

  void Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color, float z,
             uint32_t stencil) override;
  void Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                 uint32_t points, float scaleX, float scaleY) override;
  void ReadBack(uint32_t address, uint32_t size) override;
  void Lock(uint32_t address, uint32_t size) override;
  bool TakeFinishedCopy(uint32_t address, uint32_t size) override;
  void StartCopy(uint32_t address) override;
  void WaitIdle() override;
  void BeginVisibilityTest() override;
  void EndVisibilityTest(uint32_t report) override;

  bool BindTargets(const DrawState& state);
  bool BindTextures(const DrawState& state, TextureBindings& out);
  void TextureTable(const DrawState& state, const VertexInput& input, TextureBindings& bindings);
  // False when a block cannot be uploaded: the draw is then skipped.
  bool UploadConstants(const DrawState& state, const VertexShaderKey& key, const PsoKey& pso,
                       const TextureBindings& bindings, SurfaceSize target, DrawConstants& out);
  void SetViewport(const DrawState& state, uint32_t targetWidth);
  void SetBlendFactorAndStencilRef(const DrawState& state);
  void IssueDraw(const VertexInput& input);
  void LogTextures(const DrawState& state, const TextureBindings& bindings);
  // Drops textures unused for 600 frames once the cache is large; Present's step.
  void EvictTextures();
  // Present's share: once the front end indexed the pack again or took new
  // settings in, every texture looks its replacement up again and the
  // images are loaded anew.
  void ForgetPackImages();
  size_t TextureCount() const { return textures_.size(); }

  uint32_t BeginOcclusionQuery(uint32_t zpassCountEnable);
  void EndOcclusionQuery(uint32_t index);
  ID3D12PipelineState* DepthCopyPipeline();
  void CopyDepth(TargetRecord& source, TargetRecord& destination, ID3D12PipelineState* pipeline);
  // Writes the reports of every queued visibility test whose queries the
  // fence shows resolved; all of them at once when the device is lost.
  void RetireFrames();
  size_t QueuedVisibilityTests() const { return visibility_.OpenTests(); }
  uint64_t QueriesIssued() const { return queriesIssued_; }

  // False when the pass has no pipeline (its failure is logged).
  bool BlitWithLut(ID3D12Resource* image, uint32_t imageFormat, const float uvrect[4], const BlitOptions& options);
  ComRef<ID3D12Resource> CopyToReadback(ID3D12Resource* source, uint32_t& sourceState, uint32_t sourceFormat,
                                        uint32_t width, uint32_t height, const ScaleOptions& options);
  bool MapReadback(ID3D12Resource* texture, uint32_t width, uint32_t height, std::vector<uint8_t>& rows);
  struct DumpSource {
    ID3D12Resource* resource;
    uint32_t* state;
    uint32_t format, width, height;
    float colourScale;
  };
  void DumpTarget(const DumpSource& target, const std::string& name);
  // Writes the image into the capture's folder, also once its frame.txt is
  // closed (the output side's dumps come after that in the closing Present).
  void WriteImage(const DumpSource& target, const std::string& name);
  uint32_t DumpBoundTargets(uint32_t header, uint32_t data);
  // Draws the pixels the game's CPU wrote over a colour target.
  void UploadCpuPixels(TargetRecord& target, const SurfaceRef& surface);
  // Makes every target again at a new scale, each keeping what it holds.
  void RescaleTargets(float scale);
  CaptureState& Capture() { return capture_; }
  // Test hook: every map of a read-back or late copy fails.
  static bool RefuseMaps;
  // Test hook: this many of the next upload allocations get no space.
  static uint32_t RefuseUploads;
  // Test switches: start without a swap chain; write each presented frame.
  static bool OffscreenTestSwitch();
  void WriteTestFrame(TargetRecord& front);
  uint64_t PublishedFrame() const { return frameNumber_.load(); }

 private:
  // Null when a compile or the creation fails, which the cache remembers.
  ID3D12PipelineState* MakePassPipeline(const PassDescription& pass);
  void MaskedClear(TargetRecord& target, uint32_t mask, const float colour[4], const std::vector<D3D12_RECT>& areas);
  bool CopyDepthInsteadOfDraw(const DrawState& state);
  uint32_t CountedTargetPixels() const;
  // The heap and read-back buffer that hold a query slot, made at its first
  // use; null when they cannot be made.
  struct QueryChunk;
  const QueryChunk* QueryChunkFor(uint32_t slot);
  void DrawOnce(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices);
  ID3DBlob* ShaderFor(uint64_t hash, const std::function<std::string()>& text, const char* profile,
                      uint64_t& compileKey, bool asyncAllowed);
  // `colour` and `depth`: the draw's targets as bound before the stages,
  // which an upload of processor-written pixels unbinds.
  ID3D12Resource* SampleTarget(const DrawState& state, TargetRecord& record, uint32_t stage,
                               const texturedumper::TextureDesc& desc, const TargetRecord* colour,
                               const TargetRecord* depth, TextureBindings& out);
  TextureRecord* SampleTexture(const DrawState& state, uint32_t stage, const texturedumper::TextureDesc& desc);
  // False when a level found no upload space (that level keeps what it held).
  bool UploadLevels(ID3D12Resource* resource, uint32_t subresourceCount,
                    const std::function<bool(uint32_t, std::vector<uint8_t>&, uint32_t&)>& level);
  void LookAtPack(TextureRecord& record, const TextureFormat& row, const uint32_t* palette);
  ID3D12Resource* LutTexture();
  TargetRecord* ChooseReadBackTarget(uint32_t address, bool readBack);
  // Binds one render-target view alone as the output of the next passes.
  void BindPassOutput(D3D12_CPU_DESCRIPTOR_HANDLE view, uint32_t width, uint32_t height);
  // The target at guest size in B8G8R8A8, the target itself when it is so
  // already; left in COPY_SOURCE. Null when no texture could be made.
  ID3D12Resource* GuestSizeSource(TargetRecord& target, ComRef<ID3D12Resource>& made);
  // A committed texture on the default heap: 2D (an array of `layers`), or a
  // volume of `layers` slices; null when it cannot be made.
  ComRef<ID3D12Resource> CreateTexture(uint32_t width, uint32_t height, uint32_t layers, bool volume,
                                       uint32_t format, uint32_t levels, uint32_t flags, uint32_t state);

  VertexInput vertexInput_;  // reused from draw to draw
  // The last VC and DC blocks uploaded and the command list (the fence value
  // it will signal, less one) they were uploaded for.
  struct ConstantShadow {
    std::vector<uint8_t> bytes;
    uint64_t address = 0;
    uint64_t list = ~0ull;
  } constantShadows_[2];
  std::unordered_map<uint64_t, uint64_t> shaderKeys_;
  std::unordered_map<uint64_t, TextureRecord> textures_;
  std::unordered_map<uint64_t, TextureRecord> packImages_;
  uint32_t packGeneration_ = 0;  // the dumper's generation the pack images were made under
  uint64_t viewTableFrame_ = ~0ull;
  // The ledger's slots in chunks of QueryPoolStart, as its pool grows.
  struct QueryChunk {
    ComRef<ID3D12QueryHeap> heap;
    ComRef<ID3D12Resource> results;
    const uint64_t* values = nullptr;
  };
  std::vector<QueryChunk> queryChunks_;
  std::vector<uint64_t> queryFences_;  // per slot: the fence value once its result is resolved
  uint64_t queriesIssued_ = 0;
  VisibilityLedger visibility_;
  ComRef<ID3D12Resource> lut_;
  uint32_t lutState_ = D3D12_RESOURCE_STATE_COPY_DEST;
  uint8_t lutRamp_[768] = {};
  std::mutex lateMutex_;
  std::unordered_map<uint32_t, LateCopy> lateCopies_;
  CaptureState capture_;
  // The textures a capture's draws sampled, dumped when it closes.
  struct TextureDump {
    ComRef<ID3D12Resource> resource;
    uint32_t format = 0, address = 0, width = 0, height = 0;
  };
  std::vector<TextureDump> textureDumps_;
  void DumpCaptureEnd(const SurfaceRef& surface);
  uint32_t lastDumpedColour_ = 0;
  const void* lastCaptureFile_ = nullptr;
};

}  // namespace gpu
