// Renderer cases of how long the render thread holds guest memory. A
// replayed draw copies the guest's vertices and texels into host memory
// under a hold; its compiles, pipelines, texture conversions, uploads and
// waits for the GPU come after, with nothing held, so that the mixer (which
// holds guest memory for every 10 ms pass, and whose output keeps only
// 30-40 ms queued) never waits for them.
#include <windows.h>
#undef DrawState  // the Win32 macro would rename gpu::DrawState

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "gpu/draw_state.h"
#include "gpu/guest_memory.h"
#include "gpu/tests/renderer_cases.h"
#include "kernel/memory.h"
#include "tests/support/memory_hold_probe.h"

namespace renderercases {
namespace {

constexpr uint32_t TargetData = 0x00100000;   // physical
constexpr uint32_t TextureData = 0x02000000;  // six 1024 x 1024 textures of 4 MB
constexpr uint32_t TextureSlot = 48;
constexpr uint32_t SwizzledA8R8G8B8 = 0x06;

// Draws through the front end that each make a new pixel shader and
// pipeline (a colour operation and an alpha operation of their own), the
// first six sampling a new 2^logSide-texel-square texture each.
struct NewWork {
  const uint32_t* alphaOps;  // two alpha operations: one table of draws per pair
  uint32_t logSide;
  uint32_t textureData;      // physical
};

void DrawNewStatesAndTextures(gpu::Backend& front, const NewWork& work) {
  const gpu::SurfaceRef target = Surface(0, TargetData, 640, 480);
  const uint32_t side = 1u << work.logSide, bytes = side * side * 4;
  uint32_t textures[6];
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t data = work.textureData + i * bytes;
    std::memset(Guest(Virtual(data)), int(0x20 + 0x10 * i), bytes);
    textures[i] = TextureHeader(TextureSlot + i, data, SwizzledA8R8G8B8, work.logSide, work.logSide);
  }
  static const uint32_t colourOps[12] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  PutQuad(0, 0, 640, 480, 0xFF808080);
  for (uint32_t i = 0; i < 24; ++i) {
    gpu::DrawState state = QuadState(target, textures[i % 6]);
    uint32_t* stage = state.stageStates[0];
    stage[12] = colourOps[i % 12];
    stage[15] = 0;  // the diffuse colour as the second argument
    stage[16] = work.alphaOps[i / 12];
    front.Draw(state, 6, 0, 4, nullptr);
  }
  front.WaitIdle();
}

// The render thread's work beside the mixer and the game's frees: a free
// waits for every hold of guest memory that is in, and the mixer's hold
// must not wait behind a free that waits. A hold across a whole draw or
// copy lasted 120-760 ms, and the mixer (whose output runs dry at 30-40 ms)
// waited as long. What the render thread owes is short holds, of a piece
// each (the copy and vertex tests count their bytes): here none lasts
// 100 ms, since with every core busy a piece's holder can wait 30 ms and
// more for a core. The mixer's own longest wait is printed, not judged: it
// waited up to 105 ms while no hold lasted 3 ms, for a core (the lock's side
// is judged by the memory tests and the mixer_memory_wait benchmark).
struct BesideTheMixer {
  HoldTimer holds;
  support::MemoryHoldProbe mixer{Virtual(TargetData)};
  PoolFrees frees;
  void ExpectNeitherStalled() {
    mixer.Stop();
    frees.Stop();
    EXPECT_GT(mixer.Passes(), 1u);
    EXPECT_GT(frees.Count(), 1u);
    std::printf("longest hold %.1f ms, longest wait of the mixer %.1f ms\n", holds.LongestMs(), mixer.LongestWaitMs());
    EXPECT_LT(holds.LongestMs(), 100.0) << "a hold of guest memory, for which every free waits (a free took up to "
                                       << frees.LongestMs() << " ms)";
  }
};

// A thread that takes guest memory every 10 ms, as the mixer does, and the
// game's frees every 1 ms, while the render thread replays draws that
// compile shaders, make pipelines and upload six new 1024 x 1024 textures.
// Holding guest memory across a whole draw kept the mixer waiting 100-760
// ms, and a free as long.
void DrawsThatCompileAndUploadNeverStallTheMixer(CaseRenderer& r) {
  const std::unique_ptr<gpu::Backend> front = FrontEnd(r);
  BesideTheMixer beside;
  static const uint32_t alphaOps[2] = {2, 4};
  DrawNewStatesAndTextures(*front, {alphaOps, 10, TextureData});
  beside.ExpectNeitherStalled();
}
RENDERER_CASE(DrawsThatCompileAndUploadNeverStallTheMixer);

// Far above how long the case takes on any machine: a hold of guest memory
// that never ends stops the frees and the mixer stand-in behind them, and
// the render thread's next hold with them, so that the copies, the wait for
// them or the stand-ins' end never return; only such a hold reaches this
// bound.
constexpr DWORD kLostHoldBoundMs = 120000;

// Copies between two 1024 x 1024 A8R8G8B8 textures that no target holds,
// which the render thread makes on the processor, beside the mixer and the
// game's frees: neither stalls, each copy is whole, and each holds guest
// memory a piece at a time. One copy under one hold took 145-430 ms on a
// busy machine, and the mixer waited 212-673 ms behind the frees it kept
// waiting; such a copy now takes about 0.5 ms, far under the bound on a
// hold's length, so the holds are counted too: at least one for each piece
// of each copy. Eight copies take 3-5 ms, less than one of the mixer's 10 ms
// passes: they go on, eight at a time, until the mixer has made three passes
// beside them, so that each run judges the mixer beside the copies. A hold
// that never ends is reported at its own bound, and the program ends there
// (its next graphics call would wait for ever too).
void CpuCopiesNeverStallTheMixer(CaseRenderer& r) {
  constexpr uint32_t Bytes = 1024 * 1024 * 4, From = 0x01000000, To = 0x01400000;  // physical
  const std::unique_ptr<gpu::Backend> front = FrontEnd(r);
  const gpu::SurfaceRef source = Surface(40, From, 1024, 1024, SwizzledA8R8G8B8);
  const gpu::SurfaceRef destination = Surface(41, To, 1024, 1024, SwizzledA8R8G8B8);
  for (uint32_t i = 0; i < Bytes; i += 4) PutWord(Virtual(From) + i, i * 2654435761u);
  std::memset(Guest(Virtual(To)), 0, Bytes);
  std::atomic<uint32_t> rounds{0};
  std::atomic<bool> copying{true};
  const HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread bound([&] {
    if (WaitForSingleObject(finished, kLostHoldBoundMs) == WAIT_OBJECT_0) return;
    ADD_FAILURE() << "a hold of guest memory never ended: after " << kLostHoldBoundMs / 1000 << " s and "
                  << rounds.load() << " rounds of eight copies, "
                  << (copying.load() ? "the copies had not returned" : "the frees and the mixer stand-in had not stopped")
                  << "; the program ends here, since its next graphics call would wait too";
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
  });
  {
    BesideTheMixer beside;
    const uint32_t before = beside.mixer.Passes();
    const uint64_t holdsBefore = beside.holds.Holds();
    while (beside.mixer.Passes() - before < 3) {
      for (int copy = 0; copy < 8; ++copy) front->CopyRects(source, destination, 0, 0, 0, 1.0f, 1.0f);
      front->WaitIdle();
      rounds.fetch_add(1);
    }
    copying.store(false);
    const uint64_t copies = uint64_t(rounds.load()) * 8, holds = beside.holds.Holds() - holdsBefore;
    EXPECT_GE(holds, copies * (Bytes / gpu::GuestHoldPieceBytes))
        << "holds of guest memory for " << copies << " copies of " << Bytes << " bytes, in pieces of at most "
        << gpu::GuestHoldPieceBytes << ": a hold covered more than a piece";
    beside.ExpectNeitherStalled();
  }
  SetEvent(finished);
  bound.join();
  CloseHandle(finished);
  EXPECT_EQ(std::memcmp(Guest(Virtual(To)), Guest(Virtual(From)), Bytes), 0) << "the copies";
}
RENDERER_CASE(CpuCopiesNeverStallTheMixer);

// Structurally: every shader compile, pipeline creation and wait for the GPU
// of draws that make all three, and of the wait for the GPU after them,
// happens with no guest memory held on its thread.
void NoCompilePipelineOrGpuWaitWhileGuestMemoryIsHeld(CaseRenderer& r) {
  const std::unique_ptr<gpu::Backend> front = FrontEnd(r);
  const uint64_t checked = gpu::WorkChecked(), underHold = gpu::WorkUnderGuestHold();
  static const uint32_t alphaOps[2] = {3, 5};
  DrawNewStatesAndTextures(*front, {alphaOps, 8, TextureData + 0x1800000});
  EXPECT_GE(gpu::WorkChecked() - checked, 24u) << "the draws compiled and made pipelines";
  EXPECT_EQ(gpu::WorkUnderGuestHold() - underHold, 0u) << "compiles, pipelines or GPU waits under a hold";
}
RENDERER_CASE(NoCompilePipelineOrGpuWaitWhileGuestMemoryIsHeld);

// Targets of 32-bit and 16-bit pixels read back at once, and through the
// late copies a lock queues and a later lock takes: each writes its pixels
// in the target's format under a hold that covers the write alone, the
// pixels it keeps made before it, with nothing allocated (and no line
// written) while guest memory is held.
void ReadBacksMakeNothingUnderAHold(CaseRenderer& r) {
  const uint64_t allocations = AllocationsUnderGuestHold(), underHold = gpu::WorkUnderGuestHold();
  struct Row {
    uint32_t code, bytes, word;  // the format, its pixel's bytes, red in it
  } rows[] = {{0x12, 4, 0xFFFF0000}, {0x11, 2, 0xF800}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const gpu::SurfaceRef target = Surface(1, TargetData, 640, 480, row.code);
    const uint32_t size = 640 * 480 * row.bytes, centre = Virtual(TargetData) + (240 * 640 + 320) * row.bytes;
    for (const bool lock : {false, true, true}) {
      std::memset(Guest(Virtual(TargetData)), 0, size);
      r->Clear(StateFor(target), 0, nullptr, ColourFlags, 0xFFFF0000, 0, 0);
      if (lock) {
        r->Lock(Virtual(TargetData), size);  // the second takes the late copy the first queued
        r->Present(target);
      } else {
        r->ReadBack(Virtual(TargetData), size);
      }
      uint32_t word = 0;
      std::memcpy(&word, Guest(centre), row.bytes);
      EXPECT_EQ(word, row.word);
    }
  }
  EXPECT_EQ(AllocationsUnderGuestHold() - allocations, 0u) << "allocations under a hold";
  EXPECT_EQ(gpu::WorkUnderGuestHold() - underHold, 0u) << "lines, compiles or GPU waits under a hold";
}
RENDERER_CASE(ReadBacksMakeNothingUnderAHold);

}  // namespace
}  // namespace renderercases
