#pragma once
// One table of cases run on all three renderers under Wine: Vulkan on
// lavapipe with the validation layer (ctest fails the run on its messages),
// Direct3D 11 on Wine's own d3d11, Direct3D 12 offscreen on the test
// d3d12.dll. Each case drives a renderer through the backend interface on the
// program's guest space and checks what reaches the picture, guest memory and
// the log.
//
// A case is a function and one line in any test file:
//
//   void MyCase(CaseRenderer& r) { ... r.backend.Clear(...); ... }
//   RENDERER_CASE(MyCase);
//
// It runs once per renderer (the test "Renderers/Case.Run/MyCase_Vulkan",
// "..._Direct3D11", "..._Direct3D12"). A case that one renderer cannot run
// under Wine skips there: `if (r.kind == ...) GTEST_SKIP() << "reason";`.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/backend.h"
#include "gpu/draw_state.h"
#include "kernel/rtl_guest_access.h"
#include "gpu/surface_ref.h"

namespace renderercases {

enum class Kind { Vulkan, Direct3D11, Direct3D12 };

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // B8G8R8A8 words
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

// A started renderer for a 640 x 480 guest on a 640 x 480 output at render
// scale 1.
class CaseRenderer {
 public:
  virtual ~CaseRenderer() = default;
  Kind kind = Kind::Vulkan;
  gpu::Backend* backend = nullptr;
  gpu::Backend* operator->() { return backend; }
  // The last presented picture (the output's size), after waiting for the GPU.
  virtual Picture Presented() = 0;
  // The render scale of `percent` on an output `outputHeight` rows high (a
  // 4:3 one), taken as a present takes it: the targets are remade at it with
  // their contents, and targets made from now on take it.
  virtual void SetRenderScale(uint32_t outputHeight, uint32_t percent) = 0;
  // Shaders and pipelines compile in the background from now on, as
  // async_shaders does, with nothing compiled or cached on disk before.
  virtual void CompileInBackground() = 0;
  // Compiles still with the renderer's workers; -1 where the renderer does
  // not tell.
  virtual int PendingBackgroundWork() { return -1; }
  // The renderer goes, as at exit, a switch or a lost device; `backend` is
  // null from then on.
  virtual void Stop() = 0;
  // After Stop: a new renderer of the same kind starts, as the render thread
  // starts one (the dump and pack folders taken in first).
  virtual void Start() = 0;
  // The device is lost, as a driver reset or a removed adapter loses it:
  // IsDeviceLost says so from the renderer's next submission on.
  virtual void LoseDevice() = 0;
  // While set, the processor's pixels cannot be drawn over a target: the
  // pass that blits them, or the upload it needs, fails.
  virtual void RefuseProcessorBlits(bool refuse) = 0;
};

using CaseFunction = void (*)(CaseRenderer&);
struct Case {
  const char* name;
  CaseFunction run;
};
// Adds a case to the table; returns true so that RENDERER_CASE can run it at start-up.
bool AddCase(const char* name, CaseFunction run);
#define RENDERER_CASE(function) \
  [[maybe_unused]] static const bool renderer_case_##function = ::renderercases::AddCase(#function, function)

// The front end's render-thread wrapper around the case's renderer (which
// stays the case's): calls made on it reach the renderer as the game's
// Direct3D calls do, with what the front end does for every renderer, such
// as taking the dump and pack folders in at the start and before every
// present. Its WaitIdle returns once the renderer has run everything.
std::unique_ptr<gpu::Backend> FrontEnd(CaseRenderer& r);

// --- Guest data the cases share -------------------------------------------

constexpr uint32_t ColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
constexpr uint32_t Headers = 0x80010000;  // resource headers, 32 bytes apart

// Guest address of a physical one (below 64 MB).
uint32_t Virtual(uint32_t physical);
uint8_t* Guest(uint32_t address);
uint32_t Word(uint32_t address);
void PutWord(uint32_t address, uint32_t value);

// A surface with its header in guest memory (header slot `slot`): linear
// A8R8G8B8 unless another format code is given; the pitch is the format's
// row rounded up to 64 bytes. A swizzled format's surface is a level of a
// swizzled texture as the console writes it: size word 0, its sides (powers
// of two) in the format word.
gpu::SurfaceRef Surface(uint32_t slot, uint32_t physical, uint32_t width, uint32_t height, uint32_t code = 0x12);
// The format word of a 2D texture of 2^logW x 2^logH texels with `levels` mip levels.
uint32_t TextureFormatWord(uint32_t code, uint32_t logWidth, uint32_t logHeight, uint32_t levels);
// A texture header at slot `slot`: a swizzled/compressed texture of 2^logW x
// 2^logH texels with `levels` mip levels, data at `data` (a guest or
// physical address).
uint32_t TextureHeader(uint32_t slot, uint32_t data, uint32_t code, uint32_t logWidth, uint32_t logHeight,
                       uint32_t levels = 1);

// A state drawing into `target` (and `depth`) with the viewport on the whole
// target (or depth buffer), as SetRenderTarget sets it.
gpu::DrawState StateFor(const gpu::SurfaceRef& target, const gpu::SurfaceRef& depth = {});
// Pretransformed quads: a state whose stage 0 shows the texture (point
// filtered) or the diffuse colour, with a vertex buffer set up by PutQuad.
struct QuadVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};
gpu::DrawState QuadState(const gpu::SurfaceRef& target, uint32_t texture = 0);
// A quad over (x1, y1)-(x2, y2) in guest pixels of one colour at depth z, coordinates 0..1.
void PutQuad(float x1, float y1, float x2, float y2, uint32_t colour = 0xFFFFFFFF, float z = 0.5f);
// Draws the quad put last (a triangle fan of 4 vertices as a list of 2 triangles).
void DrawQuad(CaseRenderer& r, const gpu::DrawState& state);

// A shadow map as games render one: `depth`, the depth buffer of `colour`,
// cleared to the far plane, then a quad over its left half drawn at depth
// 0.25 with depth writes.
void RenderShadowMap(CaseRenderer& r, const gpu::SurfaceRef& colour, const gpu::SurfaceRef& depth);
// A quad over rows y1..y2 of a 640-wide target that samples `texture` as a
// shadow map at depth `reference` (in the texture's depth units) with "less
// or equal": white where it passes, black where not. Its coordinates run
// 0..`extent` (a linear texture's count texels).
void DrawShadowQuad(CaseRenderer& r, const gpu::SurfaceRef& target, uint32_t texture, float y1, float y2,
                    float reference, float extent = 1.0f);
// `front` (640 x 480) cleared blue, a DrawShadowQuad of `texture` over all of
// it, presented: white over the left half, where the depth is less than the
// reference, and black over the right.
void ExpectShadowOverLeftHalf(CaseRenderer& r, const gpu::SurfaceRef& front, uint32_t texture, float reference,
                              float extent = 1.0f);

// Channels within `tolerance` of each other (alpha ignored).
bool Near(uint32_t a, uint32_t b, int tolerance = 3);
// Whether the picture has (x, y) and its pixel there is Near `colour`; the
// failure says which point and what it found, a point outside the picture
// (one never presented is 0 x 0) is never read.
::testing::AssertionResult PixelIs(const Picture& picture, uint32_t x, uint32_t y, uint32_t colour);
#define EXPECT_PIXEL(picture, x, y, colour) EXPECT_TRUE(::renderercases::PixelIs(picture, x, y, colour))

// Fills (x0, y0)-(x1, y1) of the image at `physical`, `pitch` bytes a row, with
// pixels of `bytes` bytes (2 or 4) of `value`.
void FillPixels(uint32_t physical, uint32_t pitch, uint32_t bytes, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                uint32_t value);

// --- Guest memory beside the render thread ----------------------------------

// Allocations of this program (operator new) made by a thread while it held
// guest memory (gpu::GuestMemoryHold), since the program started: nothing
// is allocated under a hold.
uint64_t AllocationsUnderGuestHold();

// The game's frees beside the render thread: a thread that frees one of
// its small pool blocks (4,096 made before) every 1 ms, each free taking the
// memory lock exclusively and so waiting for every hold that is in, and
// records the longest one took. Only frees: an allocation also commits its
// pages under the lock, whose time is the host's, not the holds'.
class PoolFrees {
 public:
  PoolFrees();  // running before the caller's work starts
  ~PoolFrees() { Stop(); }
  void Stop();
  double LongestMs() const { return double(longestNs_.load()) / 1e6; }
  uint32_t Count() const { return count_.load(); }

 private:
  std::array<uint32_t, 4096> blocks_{};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> count_{0};
  std::atomic<int64_t> longestNs_{0};
  std::thread thread_;
};

// The program's guest space as the graphics code reads it, bound in its
// place while it lives: what a case changes of it, it overrides.
class GuestSpaceStandIn : public kernel::GuestAccess {
 public:
  GuestSpaceStandIn();
  ~GuestSpaceStandIn() override;
  uint8_t* Span(uint32_t address, uint32_t size) const override;
  uint32_t AllocatePool(uint32_t size, uint32_t alignment) const override;
  void FreePool(uint32_t address) const override;
  void HoldMemory() const override;
  void ReleaseMemory() const override;
};

// The program's guest space, timing and counting every hold of guest memory
// taken through the graphics code (gpu::GuestMemoryHold, the outermost of a
// thread's): each free waits for every hold that is in.
class HoldTimer final : public GuestSpaceStandIn {
 public:
  double LongestMs() const { return double(longestNs_.load()) / 1e6; }
  uint64_t Holds() const { return holds_.load(); }
  void HoldMemory() const override;
  void ReleaseMemory() const override;

 private:
  mutable std::atomic<int64_t> longestNs_{0};
  mutable std::atomic<uint64_t> holds_{0};
};

// Virtual memory [base, base + bytes) that another guest thread takes away
// (decommits) and gives back (commits, then runs `given`) each time code
// checks it through the graphics code's guest memory, as a thread freeing
// it meets a renderer that checks it and loses its core before the touch:
// the check waits up to 10 ms for the free. A check made under a hold keeps
// the free waiting until the hold ends; one made outside a hold is
// overtaken by the free, counted, and answered "not guest memory" (its
// caller touches nothing, and the process lives to say so). Watched from
// Watch(true) on; the destructor stops the thread with the pages given
// back.
class PagesComeAndGo final : public GuestSpaceStandIn {
 public:
  PagesComeAndGo(uint32_t base, uint32_t bytes, std::function<void(uint32_t cycle)> given = {});
  ~PagesComeAndGo() override;
  void Watch(bool on) { watched_ = on; }
  // Checks a free overtook; times the pages went.
  uint32_t Overtaken() const { return overtaken_.load(); }
  uint32_t Cycles() const { return cycles_.load(); }

  uint8_t* Span(uint32_t address, uint32_t size) const override;

 private:
  void Run();
  uint32_t base_, bytes_;
  std::function<void(uint32_t)> given_;
  std::atomic<bool> watched_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool requested_ = false;
  bool stop_ = false;
  uint64_t freed_ = 0;
  mutable std::atomic<uint32_t> overtaken_{0};
  std::atomic<uint32_t> cycles_{0};
  std::thread thread_;
};

// The log's text since the process started, and the count of a text in it.
std::string LogSoFar();
size_t CountInLog(const std::string& text);

}  // namespace renderercases
