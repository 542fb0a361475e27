#pragma once
// The renderer's context interface: what an optional extension object may do
// with the Direct3D 12 renderer (its device and command list, resource
// states, deferred releases, copies, textured quads and full-screen passes
// with its own HLSL, capture dumps, and the render scale, guest size and
// frame number), and the extension object's own slots that the renderer
// calls. The backend is the only context; nothing installs an extension, so
// every call into one is skipped unless a test installs its own.
#include "gpu/d3d12/d3d12_api.h"  // first: see there

#include <cstdint>

#include "gpu/backend.h"
#include "gpu/draw_helpers.h"

namespace gpu {

// How DrawTexturedQuad draws: through the gamma table or not, keeping the
// source's alpha or writing 1, one or more filter taps, colours divided by
// colourScale, the target's format, blended over the target or not.
struct BlitOptions {
  uint8_t useLut = 0, keepAlpha = 0, taps = 1;
  float colourScale = 1.0f;
  uint32_t targetFormat = 87;
  uint8_t blend = 0;
};

class Context {
 public:
  virtual ID3D12Device* Device() = 0;
  virtual ID3D12GraphicsCommandList* CommandList() = 0;
  virtual void Transition(ID3D12Resource* resource, uint32_t* tracked, uint32_t state) = 0;
  virtual void DeferRelease(ComRef<IUnknown>& object) = 0;
  virtual D3D12_CPU_DESCRIPTOR_HANDLE CpuDescriptor(const TargetRecord& target) = 0;
  virtual void ResetBindings() = 0;
  virtual ID3D12Resource* CopyTarget(TargetRecord& target) = 0;
  virtual void DrawTexturedQuad(ID3D12Resource* texture, uint32_t viewFormat, const float uv[4],
                                const BlitOptions& options) = 0;
  virtual bool FullscreenPass(const char* text, const char* entry, int32_t outputFormat,
                              D3D12_CPU_DESCRIPTOR_HANDLE targetView, uint32_t width, uint32_t height,
                              ID3D12Resource* const textures[3], const int32_t viewFormats[3],
                              const float constants[8], float blendFactor) = 0;
  virtual void DumpTexture(TargetRecord& target, const char* name, float colourScale) = 0;
  virtual float RenderScale() const = 0;
  virtual void GuestSize(uint32_t* width, uint32_t* height) = 0;
  virtual uint64_t FrameNumber() = 0;

 protected:
  ~Context() = default;
};

// An extension object's slots; 0 and 1 are its own and never called by
// the renderer. Every slot does nothing by default.
class ContextExtensionObject {
 public:
  virtual ~ContextExtensionObject() = default;
  virtual void Slot1() {}
  // At Init (the answer is ignored) and every Present: true rebuilds every target.
  virtual bool TargetsChanged() { return false; }
  // At Init and after every rebuild.
  virtual void Attach(Context* context) {}
  // Target lookups: false declines the surface; the tag joins the target key.
  virtual bool AcceptTarget(const SurfaceRef& surface, bool isDepth, uint64_t* tag) { return true; }
  // Before a target is made: may change its scale, format and colour scale.
  virtual void ShapeTarget(const SurfaceRef& surface, bool isDepth, uint32_t width, uint32_t height, float* scale,
                           uint32_t* format, float* colourScale) {}
  virtual void BeforeDraw(const DrawState& state) {}
  virtual void Slot7() {}
  virtual void AroundDraw(Context* context, const DrawState& state, TargetRecord* colour, TargetRecord* depth,
                          uint8_t flag) {}
  virtual void DescribeStage(uint32_t address, bool depth, uint32_t stage, uint64_t* tag, float* scale,
                             uint8_t* spread) {}
  virtual void BindStage(const void* desc, TargetRecord* target, uint8_t flag, void* info) {}
  virtual void UploadedLevel(const void* desc, const void* row, uint32_t face, uint32_t level, const uint8_t* bytes,
                             uint32_t rowSize, uint8_t* flag) {}
  virtual void UploadConstants(const DrawState& state, float* constants) {}
  // A target whose colourScale is not 1 is about to be shown, copied or read.
  virtual void ScaledTarget(Context* context, TargetRecord& target) {}
};

// Set before the renderer's Init to install an extension object; null in
// this system.
extern ContextExtensionObject* ContextExtension;

}  // namespace gpu
