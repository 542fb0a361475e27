#pragma once
// The Direct3D device as the game's own library code sees it: its device
// block at the title's address, the guest push buffer, the swap chain's
// guest surfaces, and the host state of the overrides that replace the few
// library functions that touch the display.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "gpu/backend.h"
#include "runtime/x86.h"

namespace gpu {

// The game's device block and the words the overrides use.
namespace device {
constexpr uint32_t Address = 0x004C3900;
constexpr uint32_t Size = 9376;
constexpr uint32_t GlobalPointer = 0x004C5DA8;  // the game's device pointer
constexpr uint32_t Put = 0x0000;
constexpr uint32_t Threshold = 0x0004;
constexpr uint32_t FenceWordAddress = 0x0030;
constexpr uint32_t Word0794 = 0x0794;
constexpr uint32_t Word0794Value = 0x004C6C68;
constexpr uint32_t LargestDepth = 0x0948;
constexpr uint32_t Scale095C = 0x095C;
constexpr uint32_t Scale096C = 0x096C;
constexpr uint32_t Viewport = 0x0EE0;
constexpr uint32_t RenderTarget = 0x1A04;
constexpr uint32_t DepthStencil = 0x1A08;
constexpr uint32_t BackBufferA = 0x1A14;
constexpr uint32_t BackBufferB = 0x1A18;
constexpr uint32_t DepthStencilCopy = 0x1A20;
constexpr uint32_t VblankCallback = 0x1DB8;
constexpr uint32_t VblankEvent = 0x1DBC;
constexpr uint32_t DisplayFlags = 0x1DDC;
constexpr uint32_t VblankCount = 0x1DE8;
constexpr uint32_t GammaRamp0 = 0x1E04;
constexpr uint32_t GammaRamp1 = 0x2104;
constexpr uint32_t RampPending0 = 0x2404;
constexpr uint32_t SwapCounter = 0x2478;
// The game's render-state and texture-stage-state arrays.
constexpr uint32_t RenderStates = 0x004C5DB8;
constexpr uint32_t StageStates = 0x004C36F8;
}  // namespace device

// Guest surface header words.
namespace surface {
constexpr uint32_t Common = 0;
constexpr uint32_t Data = 4;
constexpr uint32_t Lock = 8;
constexpr uint32_t Format = 12;
constexpr uint32_t Size = 16;
constexpr uint32_t Parent = 20;
constexpr uint32_t HeaderSize = 24;
}  // namespace surface

struct PushBufferState {
  uint32_t base = 0;
  uint32_t size = 0;
};

struct SwapChainState {
  uint32_t headers[3] = {};  // 0 the front buffer, 1 and 2 the back buffers
  uint32_t depth = 0;
  uint32_t count = 0;  // front plus back buffers, 1 to 3
  struct Key {
    uint32_t width = 0, height = 0, colorFormat = 0, count = 0, depthFormat = 0;
    bool operator==(const Key&) const = default;
  } key;
};

struct SuperSampleScaleState {
  uint32_t x = 1, y = 1;
};

// Serialises the overrides, the walker, the backend calls and this state;
// recursive, since an override may call guest code that calls another.
// Its holders run the game's code, which may raise its level to
// DISPATCH_LEVEL: this lock comes before the dispatch level
// (kernel/dispatch_level.h). So a thread that holds the level and finds the
// lock taken lets the level go while it waits, and takes the level back once
// it has the lock; its waits under the lock, for the render thread, the GPU
// and the frame's deadline, let the level go too.
class GraphicsMutex {
 public:
  void lock();
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};
extern GraphicsMutex D3DMutex;
GraphicsMutex* GetD3DMutex();
// The render-thread wrapper, made by the first device creation.
extern std::unique_ptr<Backend> CurrentBackend;
extern PushBufferState PushBuffer;
extern SwapChainState SwapChain;
extern SuperSampleScaleState SuperSampleScale;
extern std::atomic<uint32_t> HostSwapCount;

// The common part of creation and reset: surfaces, renderer, draw state and
// device block for the presentation parameters at the guest address.
void StartRenderer(const char* name, uint32_t parameters);
// Empties the push buffer: at least `size` bytes (a new buffer when it is
// smaller), `put` and the walk position at its base, the threshold 4 KB
// before its end. Returns the base.
uint32_t ResetPushBuffer(uint32_t size);
// Present of a given surface, for the title layer's flip.
void PresentSurface(uint32_t header);
// Copies the game's deferred render states and texture-stage states into
// the draw state; called right before every draw of the overrides.
void CopyDeferredStates();
// {header, Data, Format, Size} of a guest surface header; all 0 for 0.
SurfaceRef SurfaceRefOf(uint32_t header);

// Body of the "vertical blank" host thread, started by the first creation.
void VerticalBlankThread(X86Context& ctx);

// Sets the predicate the vertical-blank thread asks whether to wait
// precisely; null: no precise waiting.
void SetVerticalBlankPredicate(bool (*predicate)());

}  // namespace gpu
