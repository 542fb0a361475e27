#pragma once
// The Direct3D 11 renderer: a feature level 11 device, a flip-model swap
// chain on the game window, fixed state objects and samplers, the compile
// cache of D3DCompile results, the target cache at the render scale, clears,
// and the present that shows the front buffer through the gamma table with
// black bars. Everything but IsDeviceLost runs on the render thread.
#include <windows.h>
#include <d3d11_1.h>
#include <dxgi1_6.h>
#undef DrawState  // a Windows macro; our draw state keeps the name

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/backend.h"
#include "gpu/draw_helpers.h"
#include "gpu/frame_capture.h"
// The draw path's records.
#include "gpu/d3d11/state_tables.h"
#include "gpu/d3d11/upload_plan.h"
#include "gpu/draw_constants.h"
#include "gpu/pipeline_state.h"
#include "gpu/texture_formats.h"
#include "gpu/texture_pack_key.h"
#include "gpu/visibility_ledger.h"
#include "gpu/vertex_input.h"

namespace gpu {

// A COM pointer released on destruction and on reassignment through Put.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~Com() { Reset(); }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** Put() {
    Reset();
    return &p_;
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class D3D11Backend final : public Backend {
 public:
  // A host render target standing for guest memory.
  struct Target : TargetRecord {
    Com<ID3D11Texture2D> texture;
    Com<ID3D11RenderTargetView> rtv;
    Com<ID3D11DepthStencilView> dsv;
    Com<ID3D11ShaderResourceView> srv;
    // Made on first need: what a draw samples of the target it renders into.
    Com<ID3D11Texture2D> copyTexture;
    Com<ID3D11ShaderResourceView> copyView;
  };

  D3D11Backend() = default;
  ~D3D11Backend() override;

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
  void WaitIdle() override;
  void SetGammaRamp(const uint8_t* ramp) override;
  bool IsDeviceLost() override;

  // Test hooks. Before Init: every present copies its picture into a staging
  // texture that PresentedPixels reads (B8G8R8A8 rows of the chain's width).
  static bool ReadablePresents;
  // Test hook: a device cannot be made on the adapter DXGI prefers.
  static bool RefuseChosenAdapter;
  // Test hook: the device counts as lost, as after a failed present.
  void InjectDeviceLoss() { lost_.store(true); }
  // Three flip-model buffers: the game's frame goes on while two wait.
  static constexpr UINT SwapchainBuffers = 3;
  bool PresentedPixels(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height);
  // Read-back of a target's host pixels (B8G8R8A8, or depth as R32 bits).
  bool TargetPixels(const SurfaceRef& surface, bool depth, std::vector<uint32_t>& pixels, uint32_t& width,
                    uint32_t& height);
  uint32_t SwapchainWidth() const { return chainWidth_; }
  uint32_t SwapchainHeight() const { return chainHeight_; }
  uint64_t PresentCount() const { return presentCount_; }
  size_t TargetCount() const { return targets_.size(); }
  size_t CompiledShaderCount() const { return compiled_.size(); }
  ID3D11Device* Device() const { return device_.Get(); }

  // The compile cache: the byte code of an entry of a text for a profile
  // ("vs_5_0", "ps_5_0"); null after a failure, which is logged once.
  ID3DBlob* Compile(const std::string& hlsl, const char* entry, const char* profile, uint64_t* key = nullptr);

  // Targets.
  Target* EnsureTarget(const SurfaceRef& surface, bool depth);
  Target* FindTarget(const SurfaceRef& surface, bool depth);

 private:
  bool CreateDevice();
  bool CreateSwapchain(uint32_t width, uint32_t height);
  bool CreateFixedObjects();
  bool CreatePassShaders();
  bool CreatePassPair(const char* hlsl, Com<ID3D11VertexShader>& vs, Com<ID3D11PixelShader>& ps);
  bool ResizeSwapchain(uint32_t width, uint32_t height);
  void RefreshGammaTable();
  void CopyPresented(ID3D11Texture2D* back);
  void RenderOverlay(ID3D11RenderTargetView* view);
  void ReadTestSwitches();
  void LogPresentedPicture();
  bool CheckResult(HRESULT hr, const char* what);
  // Every target made again at the new scale from its old contents.
  void ChangeRenderScale(float scale);
  void NoteTargetUse(uint32_t address);
  bool RecentlyUsed(uint32_t address) const;
  // B8G8R8A8 at a guest size: CPU-readable staging, or a render target.
  Com<ID3D11Texture2D> GuestSizeTexture(uint32_t width, uint32_t height, bool staging);
  // A target at another scale drawn down to its guest size.
  Com<ID3D11Texture2D> ShrinkToGuestSize(Target& target);
  // An image drawn (averaged, times the colour scale) into a guest-size
  // B8G8R8A8 texture: reuse when given, else a new one; null on failure.
  Com<ID3D11Texture2D> DrawToGuestSize(ID3D11ShaderResourceView* source, uint32_t width, uint32_t height,
                                       float colourScale, ID3D11Texture2D* reuse);
  // The texture's pixels as tight rows; false (nothing written) when the
  // staging copy cannot be made or mapped.
  bool MapReadback(ID3D11Texture2D* texture, uint32_t width, uint32_t height, std::vector<uint32_t>& pixels);
  void CollectFinishedCopies();
  void UploadCpuPixels(Target& target, const SurfaceRef& surface);
  // A full-screen pass: 32 bytes of constants in one slot of both stages,
  // its shaders and states; false when the constants cannot be written.
  struct PassSetup {
    const float* constants;
    UINT slot;
    ID3D11VertexShader* vs;
    ID3D11PixelShader* ps;
    ID3D11BlendState* blend;
    ID3D11DepthStencilState* depth;
    UINT stencilReference;
    ID3D11RasterizerState* raster;
  };
  bool BindPass(const PassSetup& pass, const D3D11_VIEWPORT& viewport);
  // The full-screen blit pass (constants as the pass text's B buffer) into
  // a view, over the viewport, cut by the scissor when one is given,
  // replacing what is there unless a blend state is given; false (nothing
  // drawn) when the pass could not be bound.
  bool DrawBlit(ID3D11RenderTargetView* destination, const D3D11_VIEWPORT& viewport,
                ID3D11ShaderResourceView* source, const float constants[8], const D3D11_RECT* scissor = nullptr,
                ID3D11BlendState* blend = nullptr);
  // The masked clear of host rectangles of one target: colour channels
  // (bit 0 red .. 3 alpha) of a colour target, or depth and stencil (Clear
  // flags 1 and 2) of a depth target, drawn through the scissor.
  void ClearPass(Target& target, const std::vector<D3D11_RECT>& areas, uint32_t mask, uint32_t depthFlags,
                 const float colour[4], float depthValue, uint32_t stencil);
  bool ReadStaging(ID3D11Texture2D* staging, uint32_t w, uint32_t h, std::vector<uint32_t>& pixels,
                   uint32_t& width, uint32_t& height);

  HWND window_ = nullptr;
  bool initialised_ = false;
  std::atomic<bool> lost_{false};
  Com<ID3D11Device> device_;
  Com<ID3D11DeviceContext> context_;
  Com<ID3D11DeviceContext1> context1_;
  Com<IDXGIFactory2> factory_;
  Com<IDXGISwapChain1> swapchain_;
  uint32_t chainWidth_ = 0, chainHeight_ = 0;
  bool tearing_ = false;
  bool vsync_ = true;

  // Fixed objects.
  Com<ID3D11SamplerState> linearSampler_, pointSampler_;
  Com<ID3D11RasterizerState> passRaster_, scissorRaster_;
  Com<ID3D11DepthStencilState> noDepth_;
  Com<ID3D11BlendState> noBlend_;
  Com<ID3D11BlendState> overBlend_;  // CPU pixels over a target, by their alpha (made at first use)
  Com<ID3D11Buffer> passConstants_;
  Com<ID3D11Texture2D> lut_;
  Com<ID3D11ShaderResourceView> lutView_;
  Com<ID3D11VertexShader> blitVs_;
  Com<ID3D11PixelShader> blitPs_;
  Com<ID3D11VertexShader> clearVs_;
  Com<ID3D11PixelShader> clearPs_;
  // The clear pass's states by channel mask (bits 0-3) and depth and stencil flags (bits 4-5).
  struct ClearStates {
    Com<ID3D11BlendState> blend;
    Com<ID3D11DepthStencilState> depth;
  };
  std::unordered_map<uint32_t, ClearStates> clearStates_;
  Com<ID3D11Query> idleQuery_;
  uint8_t ramp_[768] = {};
  bool lutDirty_ = false;
  bool lutInUse_ = false;

  // Compile cache: key of text, entry and profile -> byte code (null: failed).
  std::unordered_map<uint64_t, Com<ID3DBlob>> compiled_;

  // Targets by TargetKey; a depth target of another size than the guest's
  // also keys by its size.
  std::unordered_map<uint64_t, Target> targets_;
  std::unordered_map<uint32_t, uint64_t> targetUse_;  // guest address -> present count of its last use
  uint32_t guestWidth_ = 640, guestHeight_ = 480;
  float renderScale_ = 1.0f;

  // Late copies: a ring of three staging copies per guest address, guarded
  // (with the rings map) by the mutex; TakeFinishedCopy runs on the title thread.
  struct ReadbackRing {
    Com<ID3D11Texture2D> staging[3];
    Com<ID3D11Query> queries[3];
    uint8_t pending[3] = {};
    uint64_t issuedFrame[3] = {};
    Com<ID3D11Texture2D> shrinkTexture;
    uint32_t width = 0, height = 0;
    uint32_t guestFormat = 0x12;
    uint32_t next = 0;
    std::vector<uint8_t> pixels;  // B8G8R8A8 rows, tight, of the newest collected copy
    uint64_t pixelsFrame = 0;
    uint64_t collected = 0;
    uint64_t delivered = 0;
  };
  std::mutex lateCopyMutex_;
  std::unordered_map<uint32_t, ReadbackRing> rings_;
  std::atomic<uint64_t> publishedFrame_{0};

  // Presents.
  uint64_t presentCount_ = 0;
  bool logPresents_ = false;
  bool overlayReady_ = false;
  double framesPerSecond_ = 0;
  uint64_t rateWindowFrames_ = 0;
  std::chrono::steady_clock::time_point rateWindowStart_ = std::chrono::steady_clock::now();
  Com<ID3D11Texture2D> presentCopy_;
  uint32_t presentCopyWidth_ = 0, presentCopyHeight_ = 0;

  // ---- Visibility tests, idle and capture ----
 public:
  void BeginVisibilityTest() override;
  void EndVisibilityTest(uint32_t report) override;
  // Around a draw made while the guest counts pixels (the NV2A register
  // 0x17CC): a query slot, or NoQuery when counting is off or no
  // query can be had (the draw then counts as its whole target visible).
  uint32_t BeginOcclusionQuery(uint32_t countingEnabled);
  // counted: the target the draw rendered into (its colour target, else
  // its depth target), which scales host samples to guest pixels.
  void EndOcclusionQuery(uint32_t slot, const TargetRecord* counted);
  // Writes the reports of the finished visibility tests, oldest first.
  void RetireVisibilityTests();
  // The frame-capture record of the targets the draws move away from
  // (header 0: the last one, at the end of a capture).
  void DumpBoundTargets(uint32_t header, uint32_t data);
  // A texture a draw of an open capture sampled, written at its end.
  struct CaptureTexture {
    Com<ID3D11ShaderResourceView> view;
    uint32_t address = 0, width = 0, height = 0;
  };
  void ListCaptureTexture(ID3D11ShaderResourceView* view, uint32_t address, uint32_t width, uint32_t height);
  CaptureState& Capture() { return capture_; }
  // Test hooks: every query creation fails (occlusion and idle); every map
  // of a read-back or late copy fails.
  static bool RefuseQueries;
  static bool RefuseMaps;
  // Test hooks: every map of the VC and DC constant buffers fails; every map
  // of the passes' constant buffer fails.
  static bool RefuseConstantMaps;
  static bool RefusePassMaps;
  ID3D11DeviceContext* Context() const { return context_.Get(); }
  IDXGISwapChain1* Swapchain() const { return swapchain_.Get(); }
  size_t OpenVisibilityTests() const { return visibility_.OpenTests(); }
  uint64_t FrameCount() const { return presentCount_; }
  // A target drawn at its guest size and read back (a depth target's depth
  // in the red channel), as the capture writes it.
  bool GuestSizePixels(const SurfaceRef& surface, bool depth, std::vector<uint32_t>& pixels);

 private:
  bool MakeQuery(D3D11_QUERY kind, Com<ID3D11Query>& query);
  void WaitWithoutQuery();
  void DumpTarget(ID3D11ShaderResourceView* source, uint32_t width, uint32_t height, float colourScale,
                  const char* name);
  void CaptureAtPresent(const SurfaceRef& surface);
  // The frame.txt line of a clear (and the targets it leaves written out).
  void CaptureClear(const DrawState& state, uint32_t flags, uint32_t colour, float z);
  // A copy between targets at the render scale, rectangles clipped to both.
  void CopyDirect(Target& src, Target& dst, uint32_t count, uint32_t rects, uint32_t points);
  VisibilityLedger visibility_;
  std::vector<Com<ID3D11Query>> occlusionQueries_;
  bool missedDraw_ = false;  // the counted draw under way got no query
  uint32_t requestedWidth_ = 0, requestedHeight_ = 0;  // the window size last asked of the chain
  Com<ID3D11Texture2D> idleTexel_, idleTexelCopy_;
  CaptureState capture_;
  uint32_t lastDumped_ = 0;
  std::vector<CaptureTexture> captureTextures_;
  // ---- Draws: shaders and input layouts, state objects and samplers, the
  // texture stages and the upload ring (d3d11_draw.cpp, d3d11_draw_shaders.cpp,
  // d3d11_draw_states.cpp, d3d11_textures.cpp).
 public:
  // What the four texture stages of one draw sample.
  struct StageTextures {
    StageBinding stages;  // kinds, flags, sampled targets, scales, spreads
    ID3D11ShaderResourceView* views[4] = {};
    uint32_t levels[4] = {1, 1, 1, 1};
  };
  // A host texture standing for a guest texture, or a pack image.
  struct TextureRecord {
    Com<ID3D11Resource> texture;
    Com<ID3D11ShaderResourceView> view;
    texturedumper::TextureDesc desc;
    uint32_t format = 0;  // DXGI
    uint32_t levels = 1;
    uint32_t hostWidth = 0, hostHeight = 0;
    uint64_t signature = 0;  // contents hash ^ write stamp ^ palette hash of the last upload
    uint64_t lastUse = 0;    // present count + 1 at the last bind
    uint64_t paletteHash = 0;
    TextureRecord* replacement = nullptr;  // the pack image shown instead
    uint64_t packHash = 0;                 // still to be looked up in the pack
    uint32_t packGeneration = LookAgain;
  };
  // Test hooks.
  size_t TextureCount() const { return textures_.size(); }
  size_t ShaderSetCount() const { return shaderSets_.size(); }
  size_t StateObjectCount() const { return stateObjects_.size(); }
  size_t SamplerSetCount() const { return samplerSets_.size(); }
  uint32_t UploadPosition() const { return ringPosition_; }
  uint64_t RingDiscards() const { return ringDiscards_; }
  void SetUploadPosition(uint32_t position) { ringPosition_ = position; }
  // The frames test switch: a presented picture into the folder VARNIX_D3D11_FRAMES names.
  void WriteTestFrame(const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height);
  // The offsets of the last draw's streams and indices, and whether they went to the ring.
  const d3d11::UploadPlan& LastUploads() const { return lastUploads_; }

 private:
  struct ShaderSet {
    Com<ID3D11VertexShader> vs;
    ID3D11GeometryShader* gs = nullptr;  // owned by spriteShaders_
    Com<ID3D11PixelShader> ps;
    Com<ID3D11InputLayout> layout;
  };
  struct StateObjectSet {
    Com<ID3D11BlendState> blend;
    Com<ID3D11DepthStencilState> depth;
    Com<ID3D11RasterizerState> raster;
  };
  struct SamplerObjects {
    Com<ID3D11SamplerState> samplers[4];
  };
  // Init's share: the upload ring, the VC and DC buffers, the depth-copy state.
  bool CreateDrawObjects();
  bool DrawOnce(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices);
  bool CopyDepthInsteadOfDraw(const DrawState& state);
  // Chooses the draw's colour and depth targets (bound right before the draw).
  bool BindTargets(const DrawState& state);
  void BindDrawTargets();
  // The code of a draw's shader: generated and compiled once per draw key.
  ID3DBlob* ShaderFor(uint64_t drawKey, const std::function<std::string()>& generate, const char* profile,
                      uint64_t& compileKey);
  const ShaderSet* BindShaders(const StateDesc& desc, ID3DBlob* vs, ID3DBlob* ps);
  void BuildStateDescs(const DrawState& state, const VertexInput& input, uint64_t vsKey, uint64_t psKey,
                       StateDesc& out);
  void EnsureStateObjects(const DrawState& state, const StateDesc& desc);
  void BindSamplers(const DrawState& state, const VertexInput& input, const StageTextures& stages);
  bool UploadConstants(const DrawState& state, const VertexShaderKey& vsKey, const StateDesc& desc,
                       const StageTextures& stages, SurfaceSize guest, DrawConstants& dc);
  // Writes a constant buffer when its contents differ from the shadow copy,
  // which changes only after a successful map.
  bool UpdateConstants(ID3D11Buffer* buffer, const void* data, size_t size, void* shadow, bool& valid);
  void SetViewport(const DrawState& state, uint32_t guestWidth);
  bool IssueDraw(const VertexInput& input);
  // Texture stages (d3d11_textures.cpp).
  bool BindTextures(const DrawState& state, StageTextures& out);
  // The texture part of a captured draw's line.
  void LogTextures(const DrawState& state, const StageTextures& stages);
  ID3D11ShaderResourceView* SampleTarget(const DrawState& state, Target& target, uint32_t stage,
                                         StageTextures& out);
  ID3D11ShaderResourceView* SampleTexture(const DrawState& state, uint32_t stage,
                                          const texturedumper::TextureDesc& desc, StageTextures& out);
  bool MakeTexture(TextureRecord& record, const texturedumper::TextureDesc& desc);
  void PrepareTextureLevel(TextureRecord& record, uint32_t face, uint32_t level, const std::vector<uint8_t>& data,
                           uint32_t rowPitch);
  void LookAtPack(TextureRecord& record, const TextureFormat& format, const uint32_t* palette);
  // Once a frame, at its first draw: the pack images let go once the front
  // end indexed the pack again, and the trim of textures not used for a
  // long time.
  void MaintainTextures();
  // The depth target at a guest address when it has this guest size.
  Target* FindDepthTarget(uint32_t address, uint32_t width, uint32_t height);
  // The depth-copy pass, made at its first use; false when it cannot be.
  bool DepthCopyPassReady();
  // The depth-copy pass: `from`'s depth drawn into `to` over the viewport;
  // false when the pass cannot be made or bound.
  bool DrawDepthCopy(Target& from, Target& to, const D3D11_VIEWPORT& viewport);
  // A depth buffer larger than the draw's colour target serves with its
  // top-left part (d3d11_depth_region.cpp). Direct3D 11 binds only a depth
  // view of the colour target's size, so the draw's depth is a part target
  // of that size kept in step with the buffer: filled from it when first
  // bound, drawn back into it (Settle) before anything else uses the buffer.
  struct DepthRegion {
    Target* owner = nullptr;  // the larger buffer, in the target map
    Target part;              // its top-left part at the colour target's host size
    bool filled = false;      // the part holds the buffer's pixels
    bool ahead = false;       // drawn since filled: the buffer lacks what it holds
  };
  // The part of `depth` for `colour`, made or filled as needed; null when it
  // cannot be made (the draw goes without depth).
  Target* DepthRegionFor(Target& depth, const Target& colour);
  // What the part holds drawn back into its buffer; the part is filled again at its next use.
  void SettleDepthRegion();
  // The part's pixels drawn back into its buffer, kept filled: a draw that
  // samples the buffer while drawing into the part.
  void WriteBackDepthRegion();
  // The part forgotten without drawing it back: its buffer goes.
  void DropDepthRegion();

  Com<ID3D11Buffer> uploadRing_, vertexConstants_, drawConstants_;
  uint32_t ringPosition_ = d3d11::UploadRingSize;
  uint64_t ringDiscards_ = 0;
  d3d11::UploadPlan lastUploads_;
  float vcShadow_[192][4] = {};
  DrawConstants dcShadow_ = {};
  bool vcValid_ = false, dcValid_ = false;
  Com<ID3D11DepthStencilState> depthCopyState_;
  Com<ID3D11VertexShader> depthCopyVs_;
  Com<ID3D11PixelShader> depthCopyPs_;
  bool depthCopyTried_ = false;
  std::unordered_map<uint64_t, uint64_t> drawKeys_;  // draw key -> compile key
  std::unordered_map<uint64_t, Com<ID3D11VertexShader>> vertexShaders_;
  std::unordered_map<uint64_t, Com<ID3D11PixelShader>> pixelShaders_;
  Com<ID3D11GeometryShader> spriteShaders_[2];
  bool spriteTried_[2] = {};
  std::unordered_map<uint64_t, ShaderSet> shaderSets_;
  std::unordered_map<uint64_t, StateObjectSet> stateObjects_;
  std::unordered_map<uint64_t, SamplerObjects> samplerSets_;
  std::unordered_map<uint64_t, TextureRecord> textures_;
  std::unordered_map<uint64_t, TextureRecord> replacements_;
  uint32_t packGeneration_ = 0;  // the dumper's generation the replacements were made under; set at Init
  uint64_t maintainedFrame_ = ~0ull;
  Target* boundColour_ = nullptr;
  Target* boundDepth_ = nullptr;
  DepthRegion depthRegion_;
  VertexInput vertexInput_;
};

}  // namespace gpu
