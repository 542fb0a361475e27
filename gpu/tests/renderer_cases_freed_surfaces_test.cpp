// Renderer cases of surfaces in virtual memory that the game frees while the
// renderer still reads or writes their pixels: a surface copied and freed on
// the next frame while the render thread may still be copying from it, and
// pages another thread decommits and commits again, over and over, under a
// present, a clear, a copy from them and a copy into them, and under the
// presents of a target read back. Every touch is whole or skipped; the
// process lives, and nothing is written into memory the game has freed.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/guest_memory.h"
#include "gpu/tests/renderer_cases.h"
#include "gpu/write_stamps.h"
#include "kernel/memory.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SourceData = 0x00300000;
// Above 64 MB: lower data addresses in a header are physical ones.
constexpr uint32_t SurfaceBases[2] = {0x12000000, 0x12400000};
constexpr uint32_t Width = 640, Height = 480, Pitch = Width * 4, Bytes = Pitch * Height;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF;
constexpr uint32_t Frames = 100;
const char* const SkippedCopyLine = "reaches outside guest memory; skipped";

// A colour of its own for each number, never black, so that every frame's
// pixels differ from the last frame's.
uint32_t ColourOf(uint32_t n) { return 0xFF000080 | (n * 0x010203u & 0x00FFFFFF); }

void FillSurface(uint32_t base, uint32_t colour) {
  for (uint32_t at = 0; at < Bytes; at += 4) std::memcpy(Guest(base + at), &colour, 4);
}

uint32_t Allocate(uint32_t at) {
  uint32_t base = at, size = Bytes;
  EXPECT_EQ(kernel::AllocateVirtual(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  return base;
}

void Release(uint32_t base) {
  uint32_t size = 0;
  EXPECT_EQ(kernel::FreeVirtual(base, size, kernel::kMemRelease), 0u);
}

// 100 frames, each copying a 640 x 480 surface in fresh virtual memory onto
// the front buffer and presenting it, through the render thread. No host
// target holds the surface, so the copy reads its pixels in guest memory.
// The game frees each surface at the start of the next frame, with no wait,
// while the render thread may still be copying from it (the game runs a
// frame ahead): each copy is made whole or skipped (a counted line), and
// the process lives. A surface the game waits for before freeing it
// reaches the picture.
void FreedSurfaceCopiedThenFreed(CaseRenderer& r) {
  const std::unique_ptr<gpu::Backend> game = FrontEnd(r);
  const gpu::SurfaceRef front = Surface(0, FrontData, Width, Height);
  uint32_t held[2] = {0, 0};
  uint32_t colour = 0;
  for (uint32_t frame = 0; frame < Frames; ++frame) {
    const uint32_t side = frame % 2;
    if (held[1 - side]) Release(std::exchange(held[1 - side], 0));
    held[side] = Allocate(SurfaceBases[side]);
    colour = ColourOf(frame);
    FillSurface(held[side], colour);
    game->CopyRects(Surface(2 + side, held[side], Width, Height), front, 0, 0, 0, 1.0f, 1.0f);
    game->Present(front);
  }
  game->WaitIdle();
  for (const uint32_t base : held)
    if (base) Release(base);
  EXPECT_PIXEL(r.Presented(), 320, 240, colour);
  EXPECT_LE(CountInLog(SkippedCopyLine), size_t(gpu::CountedLog::Limit));
}
RENDERER_CASE(FreedSurfaceCopiedThenFreed);

// What the game does with the surface whose pages come and go.
enum class Use { Present, Clear, CopyFrom, CopyInto };

// A 640 x 480 surface in virtual memory whose pages another guest thread
// decommits and commits again, over and over, writing a pixel of a new colour
// into them after each commit, while the game uses the surface for 100
// frames, its processor's pixels looked at each time (a new write stamp).
// A present or a clear takes the processor's pixels into the surface's
// target first; a copy from it reads them on the processor; a copy into it
// writes them there and takes them into its target. Each touch is whole or
// skipped and the process lives. Left alone, the surface works as ever;
// with its pages gone, a use touches nothing: a copy into it writes nothing
// there, and the pages come back empty.
void UseWhilePagesComeAndGo(CaseRenderer& r, Use use) {
  const uint32_t base = Allocate(SurfaceBases[0]);
  const gpu::SurfaceRef surface = Surface(2, base, Width, Height);
  const gpu::SurfaceRef front = Surface(0, FrontData, Width, Height);
  const gpu::SurfaceRef source = Surface(3, SourceData, Width, Height);
  FillSurface(base, Blue);
  FillSurface(Virtual(SourceData), Green);
  // The front buffer has a target for a copy from the surface to refresh; the
  // surface one for a copy into it. The copy's source never has one.
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  if (use != Use::CopyFrom) r->Clear(StateFor(surface), 0, nullptr, ColourFlags, Blue, 0, 0);
  const gpu::Rect corner = {0, 0, 8, 8};
  auto useOnce = [&] {
    gpu::BumpWriteStamp(surface.header);
    switch (use) {
      case Use::Present: r->Present(surface); break;
      case Use::Clear: r->Clear(StateFor(surface), 1, &corner, ColourFlags, Green, 0, 0); break;
      case Use::CopyFrom: r->CopyRects(surface, front, 0, 0, 0, 1.0f, 1.0f); break;
      case Use::CopyInto: r->CopyRects(source, surface, 0, 0, 0, 1.0f, 1.0f); break;
    }
  };

  std::atomic<bool> done{false};
  std::atomic<uint32_t> cycles{0};
  std::thread other([&] {
    for (uint32_t cycle = 0; !done.load(); cycles = ++cycle) {
      uint32_t at = base, length = Bytes;
      kernel::FreeVirtual(at, length, kernel::kMemDecommit);
      at = base;
      length = Bytes;
      kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4);
      // A pixel of a new colour: the surface's content changes with every
      // cycle (this thread alone takes the pages away).
      const uint32_t colour = ColourOf(cycle);
      std::memcpy(Guest(base), &colour, 4);
    }
  });
  while (cycles.load() == 0) std::this_thread::yield();
  for (uint32_t frame = 0; frame < Frames; ++frame) {
    // The pages come and go at least once a frame, however the two threads
    // meet on the memory lock.
    for (const uint32_t seen = cycles.load(); cycles.load() == seen;) std::this_thread::yield();
    useOnce();
  }
  done = true;
  other.join();

  // Left alone: the processor's red reaches the picture (a copy into the
  // surface writes the source's green over it).
  FillSurface(base, Red);
  useOnce();
  const uint32_t expected = use == Use::CopyInto ? Green : Red;
  if (use == Use::CopyInto) {
    EXPECT_TRUE(Near(Word(base + 240 * Pitch + 320 * 4), Green));
  }
  r->Present(use == Use::CopyFrom ? front : surface);
  EXPECT_PIXEL(r.Presented(), 320, 240, expected);

  // Gone: nothing touched and the process lives; a copy into the surface
  // wrote nothing there. Skipped copies are said in counted lines.
  uint32_t at = base, length = Bytes;
  ASSERT_EQ(kernel::FreeVirtual(at, length, kernel::kMemDecommit), 0u);
  useOnce();
  r->Present(front);
  EXPECT_LE(CountInLog(SkippedCopyLine), size_t(gpu::CountedLog::Limit));
  at = base;
  length = Bytes;
  ASSERT_EQ(kernel::AllocateVirtual(at, length, kernel::kMemCommit, 4), 0u);
  const std::vector<uint8_t> empty(Bytes, 0);
  EXPECT_EQ(std::memcmp(Guest(base), empty.data(), Bytes), 0);
  Release(base);
}

// A target read back (the renderer keeps the pixels it wrote), in virtual
// memory whose pages another thread takes away and gives back, writing a
// pixel of a new colour into them, each time the renderer checks them,
// while the game presents the target for 40 frames, its processor's pixels
// looked at each time: the look (TextureChanged), the search for what the
// processor wrote (FindCpuWrittenPixels) and the taking in of the kept rows
// (NoteContentTaken) each check and read the pages in one step under the
// hold, so that no free overtakes a check before its touch, and the process
// lives. Left alone, the processor's pixels reach the picture.
void FreedSurfaceReadBackUnderPresents(CaseRenderer& r) {
  const uint32_t base = Allocate(SurfaceBases[0]);
  const gpu::SurfaceRef surface = Surface(2, base, Width, Height);
  r->Clear(StateFor(surface), 0, nullptr, ColourFlags, Blue, 0, 0);
  r->ReadBack(base, Bytes);
  ASSERT_TRUE(Near(Word(base + 240 * Pitch + 320 * 4), Blue)) << "read back";
  {
    PagesComeAndGo pages(base, Bytes, [base](uint32_t cycle) {
      const uint32_t colour = ColourOf(cycle);
      std::memcpy(Guest(base), &colour, 4);
    });
    pages.Watch(true);
    for (uint32_t frame = 0; frame < 40; ++frame) {
      gpu::BumpWriteStamp(surface.header);
      r->Present(surface);
    }
    pages.Watch(false);
    EXPECT_GE(pages.Cycles(), 20u) << "the pages went under the presents";
    EXPECT_EQ(pages.Overtaken(), 0u) << "checks of the target's pages that a free overtook";
  }
  for (uint32_t y = 232; y < 248; ++y)
    for (uint32_t x = 312; x < 328; ++x) std::memcpy(Guest(base + y * Pitch + x * 4), &Red, 4);
  gpu::BumpWriteStamp(surface.header);
  r->Present(surface);
  EXPECT_PIXEL(r.Presented(), 320, 240, Red);
  Release(base);
}
RENDERER_CASE(FreedSurfaceReadBackUnderPresents);

void FreedSurfaceUnderPresents(CaseRenderer& r) { UseWhilePagesComeAndGo(r, Use::Present); }
RENDERER_CASE(FreedSurfaceUnderPresents);
void FreedSurfaceUnderClears(CaseRenderer& r) { UseWhilePagesComeAndGo(r, Use::Clear); }
RENDERER_CASE(FreedSurfaceUnderClears);
void FreedSurfaceUnderCopiesFrom(CaseRenderer& r) { UseWhilePagesComeAndGo(r, Use::CopyFrom); }
RENDERER_CASE(FreedSurfaceUnderCopiesFrom);
void FreedSurfaceUnderCopiesInto(CaseRenderer& r) { UseWhilePagesComeAndGo(r, Use::CopyInto); }
RENDERER_CASE(FreedSurfaceUnderCopiesInto);

}  // namespace
}  // namespace renderercases
