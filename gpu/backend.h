#pragma once
// The one interface through which the Direct3D front end drives a renderer.
// The front end only ever talks to the render-thread wrapper, which implements
// this interface again around one of the three renderers.
//
// Design: what the three renderers do alike lives once in gpu/, and each
// renderer calls it at the step where it needs it. The front end reads guest
// data, always range-checked against guest memory (guest_memory.h): it
// describes a stage's texture and refuses one whose bytes are not all guest
// memory (draw_helpers.h), copies texture levels into host texels
// (texture_level.h), holds the one content hash that records and checks of
// processor writes share (guest_hash.h, TextureChanged, NoteContentTaken),
// prepares the pixels the processor wrote into a target in any format, as a
// replace or a blend (cpu_pixels.h), and holds guest sizes inside the
// graphics API's limits before anything is made or drawn (host_limits.h;
// the device's own limits come from the renderer). The render thread takes
// the dump and pack folders in when a renderer starts and before every
// present; a renderer learns of a re-index or new settings only through the
// dumper's generation (texture_dumper.h), and decides each texture's dump
// and pack key through one routine (texture_pack_key.h). The visibility
// tests' query slots, counts and reports follow one ledger
// (visibility_ledger.h). A renderer keeps only what
// its API needs: making, uploading, drawing, blitting and reading back host
// objects, and the order in which it tells the front end a change was taken
// in. The renderers' shared cases run in gpu/tests/renderer_cases*.
#include <cstdint>
#include <memory>

#include "gpu/draw_state.h"
#include "gpu/surface_ref.h"

namespace gpu {

// A clear or copy rectangle in guest pixels.
struct Rect {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
static_assert(sizeof(Rect) == 16);

// Clear flag bits.
enum : uint32_t {
  ClearDepth = 0x01,
  ClearStencil = 0x02,
  ClearRed = 0x10,
  ClearGreen = 0x20,
  ClearBlue = 0x40,
  ClearAlpha = 0x80,
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the device and everything needed for a guest back buffer of this
  // size; false when this renderer cannot run on the machine.
  virtual bool Init(uint32_t width, uint32_t height) = 0;
  // rects may be null (or count 0): the whole target.
  virtual void Clear(const DrawState& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color,
                     float z, uint32_t stencil) = 0;
  // primitive 1 (point list) .. 10 (polygon); indices null for a non-indexed draw.
  virtual void Draw(const DrawState& state, uint32_t primitive, uint32_t start, uint32_t count,
                    const uint16_t* indices) = 0;
  // rects: guest address of count source rectangles (0: the whole surface);
  // points: guest address of count destination points (0: each rectangle's own corner).
  virtual void CopyRects(const SurfaceRef& source, const SurfaceRef& destination, uint32_t count, uint32_t rects,
                         uint32_t points, float scaleX, float scaleY) = 0;
  virtual void Present(const SurfaceRef& surface) = 0;
  virtual void ReadBack(uint32_t address, uint32_t size) = 0;
  virtual void Lock(uint32_t address, uint32_t size) = 0;
  virtual bool TakeFinishedCopy(uint32_t address, uint32_t size) { return false; }
  virtual void StartCopy(uint32_t address) {}
  virtual void WaitIdle() = 0;
  virtual void SetGammaRamp(const uint8_t* ramp) = 0;  // 256 red, 256 green, 256 blue
  virtual void BeginVisibilityTest() {}
  virtual void EndVisibilityTest(uint32_t report) {}
  // A kick-off: what has been recorded so far goes to the GPU now.
  virtual void Kick() {}
  virtual uint32_t InsertFence() { return ++fence_; }
  virtual bool IsFencePending(uint32_t fence) { return false; }
  virtual void BlockOnFence(uint32_t fence) {}
  virtual bool IsResourceBusy(uint32_t header) { return false; }
  virtual void BlockOnResource(uint32_t header) {}
  virtual void WaitFrameSlot(uint32_t frame) {}
  virtual bool IsDeviceLost() { return false; }

 private:
  uint32_t fence_ = 0;
};

// Kinds as the settings number them: 0 Direct3D 11, 1 Direct3D 12, 2 Vulkan.
// Any other value makes the Direct3D 12 renderer. Construction never touches
// the GPU; Init does.
std::unique_ptr<Backend> CreateBackend(uint32_t kind);
// The kind that is made for a requested kind.
uint32_t RendererKindFor(uint32_t kind);
// "Direct3D 11", "Direct3D 12", "Vulkan" (the Direct3D 12 name for others).
const char* RendererName(uint32_t kind);

}  // namespace gpu
