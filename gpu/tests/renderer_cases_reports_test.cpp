// Renderer cases of visibility reports the game polls until they are
// written: a counted draw while its shaders compile in the background, a
// report still queued when the renderer goes or its device is lost, a
// counted draw on a lost device, a report after more counted draws in
// flight than the first query pool holds, and reports whose page another
// thread takes away and gives back.
#include "gpu/tests/renderer_cases.h"

#include <cstring>

#include "kernel/memory.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t SmallData = 0x00500000;
constexpr uint32_t SwizzledData = 0x00A00000;
constexpr uint32_t Blue = 0xFF0000FF;
constexpr uint32_t CountingRegister = 0x17CC;

uint32_t Report() { return Virtual(0x00E80000); }

// The report of a counted quad over a quarter of the 640 x 480 target.
void ExpectQuarterCounted() {
  EXPECT_NEAR(double(Word(Report() + 8)), 320.0 * 240.0, 0.01 * 320 * 240) << std::hex << Word(Report() + 8);
}

// Clears the target, with the quarter quad put and its report's words
// marked as not written; the state draws that quad.
gpu::DrawState StartFrame(CaseRenderer& r, const gpu::SurfaceRef& front) {
  PutQuad(0, 0, 320, 240);
  std::memset(Guest(Report()), 0xEE, 16);
  r->Clear(StateFor(front), 0, nullptr, ColourFlags, Blue, 0, 0);
  return QuadState(front);
}

void CountedDraw(CaseRenderer& r, gpu::DrawState& state, uint32_t report = Report()) {
  gpu::MarkRegisterWrite(state, CountingRegister, 1);
  r->BeginVisibilityTest();
  DrawQuad(r, state);
  r->EndVisibilityTest(report);
}

// With compiles in the background, a counted draw whose shaders and
// pipeline an uncounted draw just left with the workers is drawn and counted
// at once: skipping it would report it hidden.
void CountedDrawWhileItsShadersCompile(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  r.CompileInBackground();
  gpu::DrawState state = StartFrame(r, front);
  DrawQuad(r, state);
  if (r.PendingBackgroundWork() >= 0) {
    ASSERT_GT(r.PendingBackgroundWork(), 0) << "left with the workers";
  }
  CountedDraw(r, state);
  r->WaitIdle();
  ExpectQuarterCounted();
}
RENDERER_CASE(CountedDrawWhileItsShadersCompile);

// A renderer that goes (exit, a switch, a lost device) writes the reports it
// queued before it goes.
void QueuedReportWrittenWhenTheRendererGoes(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  r.CompileInBackground();
  gpu::DrawState state = StartFrame(r, front);
  CountedDraw(r, state);
  r.Stop();
  ExpectQuarterCounted();
}
RENDERER_CASE(QueuedReportWrittenWhenTheRendererGoes);

// A lost device finishes no query: the render thread sees the loss and
// starts a renderer again, and the report queued before it is written
// first, its draw counting its whole target.
void QueuedReportWrittenWhenTheDeviceIsLost(CaseRenderer& r) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  gpu::DrawState state = StartFrame(r, front);
  CountedDraw(r, state);
  r.LoseDevice();
  r->WaitIdle();
  ASSERT_TRUE(r->IsDeviceLost());
  r.Stop();
  EXPECT_NEAR(double(Word(Report() + 8)), 640.0 * 480.0, 0.01 * 640 * 480) << std::hex << Word(Report() + 8);
}
RENDERER_CASE(QueuedReportWrittenWhenTheDeviceIsLost);

// A counted draw made after the device is lost gets no query, yet its report
// is written, counting the whole of the draw's own target (a linear 320 x
// 240 one, then a swizzled 256 x 256 one whose size is in its format word),
// so that a game polling it goes on.
void CountedDrawOnALostDevice(CaseRenderer& r) {
  StartFrame(r, Surface(0, FrontData, 640, 480));
  r.LoseDevice();
  r->WaitIdle();
  ASSERT_TRUE(r->IsDeviceLost());
  const uint32_t second = Report() + 16;
  std::memset(Guest(second), 0xEE, 16);
  gpu::DrawState state = QuadState(Surface(2, SmallData, 320, 240));
  CountedDraw(r, state);
  gpu::DrawState swizzled = QuadState(Surface(3, SwizzledData, 256, 256, 0x06));
  CountedDraw(r, swizzled, second);
  r->WaitIdle();
  r.Stop();
  EXPECT_NEAR(double(Word(Report() + 8)), 320.0 * 240.0, 0.01 * 320 * 240) << std::hex << Word(Report() + 8);
  EXPECT_NEAR(double(Word(second + 8)), 256.0 * 256.0, 0.01 * 256 * 256) << std::hex << Word(second + 8);
}
RENDERER_CASE(CountedDrawOnALostDevice);

// 8,192 counted draws, each its own test, all in flight at once: a query is
// not handed out again while its test is unwritten, so the next counted
// draw still gets one and counts what it drew, and every report keeps its
// own draw's count.
void CountedDrawAfterAFullQueryPool(CaseRenderer& r) {
  constexpr uint32_t Small = 8192;
  const uint32_t reports = Virtual(0x00C00000);
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  StartFrame(r, front);
  std::memset(Guest(reports), 0xEE, Small * 16);
  PutQuad(0, 0, 8, 8);
  gpu::DrawState state = QuadState(front);
  gpu::MarkRegisterWrite(state, CountingRegister, 1);
  for (uint32_t i = 0; i < Small; ++i) {
    r->BeginVisibilityTest();
    DrawQuad(r, state);
    r->EndVisibilityTest(reports + i * 16);
  }
  PutQuad(0, 0, 320, 240);
  CountedDraw(r, state);
  r->WaitIdle();
  ExpectQuarterCounted();
  for (uint32_t i : {0u, 1u, Small / 2, Small - 1}) EXPECT_EQ(Word(reports + i * 16 + 8), 64u) << i;
}
RENDERER_CASE(CountedDrawAfterAFullQueryPool);

// Counted draws whose reports lie in a page of virtual memory that another
// thread takes away and gives back each time the renderer checks it: each
// report is checked and written in one step under the hold after the wait
// for its query, so that no free overtakes a check before its write (a
// report written into a page the game freed), and the process lives. Left
// alone, the page takes its report.
void FreedMemoryUnderVisibilityReports(CaseRenderer& r) {
  uint32_t page = 0x10800000, size = 0x1000;  // above 64 MB: a virtual address
  ASSERT_EQ(kernel::AllocateVirtual(page, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  gpu::DrawState state = StartFrame(r, Surface(0, FrontData, 640, 480));
  {
    PagesComeAndGo pages(page, size);
    pages.Watch(true);
    for (uint32_t i = 0; i < 32; ++i) {
      CountedDraw(r, state, page + 16 * i);
      r->WaitIdle();
    }
    pages.Watch(false);
    EXPECT_GE(pages.Cycles(), 16u) << "the page went under the reports";
    EXPECT_EQ(pages.Overtaken(), 0u) << "checks of the report page that a free overtook";
  }
  std::memset(Guest(page), 0xEE, 16);
  CountedDraw(r, state, page);
  r->WaitIdle();
  EXPECT_NEAR(double(Word(page + 8)), 320.0 * 240.0, 0.01 * 320 * 240) << std::hex << Word(page + 8);
  size = 0;
  EXPECT_EQ(kernel::FreeVirtual(page, size, kernel::kMemRelease), 0u);
}
RENDERER_CASE(FreedMemoryUnderVisibilityReports);

}  // namespace
}  // namespace renderercases
