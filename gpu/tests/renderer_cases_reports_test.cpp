// Renderer cases of visibility reports the game polls until they are
// written: a counted draw while its shaders compile in the background, and a
// report still queued when the renderer goes.
#include "gpu/tests/renderer_cases.h"

#include <cstring>

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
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

void CountedDraw(CaseRenderer& r, gpu::DrawState& state) {
  gpu::MarkRegisterWrite(state, CountingRegister, 1);
  r->BeginVisibilityTest();
  DrawQuad(r, state);
  r->EndVisibilityTest(Report());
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

}  // namespace
}  // namespace renderercases
