// Clears, copies, read-backs, late copies, visibility reports and the
// capture's records of the Vulkan renderer on lavapipe under Wine, checked
// through what reaches guest memory and the capture folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "gpu/vulkan/tests/vulkan_harness.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "tests/support/sample_files.h"
#include "kernel/memory.h"

using namespace vulkantest;

namespace {

constexpr uint32_t kColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;
constexpr uint32_t kPitch = 2560;                 // a 640-pixel row of the guest
constexpr uint32_t kImageBytes = kPitch * 480;

// Every call resets and returns the same static state, so a reference kept from an earlier call
// changes with the next one. Take a new one for each backend call, or finish with the old one
// first.
gpu::DrawState& StateFor(const gpu::SurfaceRef& target) {
  static gpu::DrawState state;
  state = gpu::DrawState();
  state.target = target;
  return state;
}

uint32_t Virtual(uint32_t physical) { return kernel::PhysicalToVirtual(physical); }
// Holds for surfaces with rows of 2,560 bytes; a narrower surface needs its own pitch.
uint32_t Pixel(uint32_t address, uint32_t x, uint32_t y) { return kernel::ReadGuest32(address + y * kPitch + x * 4); }
void Fill(uint32_t address, uint32_t bytes, uint8_t value) { std::memset(kernel::GuestBase + address, value, bytes); }

// Compares all four channels, alpha included, with a tolerance of 2 each: 0x80 matches 0x82 but
// not 0x83.
bool Near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int da = int((a >> shift) & 0xFF), db = int((b >> shift) & 0xFF);
    if (da - db > 2 || db - da > 2) return false;
  }
  return true;
}

class VulkanReadBack : public ::testing::Test {
 protected:
  // The guest space must exist before a test makes surfaces, since Surface writes a header only
  // when there is guest memory to hold it. A failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(kernel::ReserveGuestSpace()); }
};

}  // namespace

TEST_F(VulkanReadBack, AMaskedClearKeepsTheMaskedChannelsAndIsReadBackOnce) {
  auto backend = Start(640, 480);
  const uint32_t physical = 0x400000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 640, 480);
  Fill(address, kImageBytes, 0);
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0x80102030, 0, 0);
  const gpu::Rect left = {0, 0, 320, 480};
  // Alpha is left out of the flags, so the 0x00 in this colour must not arrive: the left half
  // keeps alpha 0x80 from the first clear and becomes 0x80C0D0E0, while the right half stays
  // 0x80102030.
  backend->Clear(StateFor(target), 1, &left, gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue, 0x00C0D0E0, 0, 0);
  backend->ReadBack(address, kImageBytes);
  EXPECT_TRUE(Near(Pixel(address, 10, 10), 0x80C0D0E0)) << std::hex << Pixel(address, 10, 10);
  EXPECT_TRUE(Near(Pixel(address, 600, 400), 0x80102030)) << std::hex << Pixel(address, 600, 400);
  // Guest memory now holds the target: a second read-back leaves the
  // game's own writes alone until the GPU draws again.
  kernel::WriteGuest32(address, 0x12345678);
  backend->ReadBack(address, kImageBytes);
  EXPECT_EQ(Pixel(address, 0, 0), 0x12345678u);
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  backend->ReadBack(address, kImageBytes);
  EXPECT_EQ(Pixel(address, 0, 0), 0xFF000000u);
  // Depth and stencil clears need no pass; rectangles wholly outside the
  // target clear nothing, yet the target counts as drawn.
  gpu::DrawState& withDepth = StateFor(target);
  withDepth.depthSurface = Surface(0x480000, 640, 480, 0x2A);
  // The rectangle starts at (700, 500), beyond both sides of the 640 x 480 target. The depth
  // values 1.5 and -1 below lie outside 0 to 1 on purpose; the device must survive them.
  const gpu::Rect outside = {700, 500, 800, 600};
  backend->Clear(withDepth, 0, nullptr, gpu::ClearDepth | gpu::ClearStencil, 0, 1.5f, 0x80);
  backend->Clear(withDepth, 1, &outside, gpu::ClearStencil | kColourFlags, 0xFFFFFFFF, -1.0f, 0);
  kernel::WriteGuest32(address, 0x12345678);
  backend->ReadBack(address, kImageBytes);
  // Black here shows two things: the marker 0x12345678 was overwritten, so a read-back took place,
  // and no white arrived, so the outside rectangle cleared nothing.
  EXPECT_EQ(Pixel(address, 0, 0), 0xFF000000u);
  EXPECT_FALSE(backend->IsDeviceLost());
}

TEST_F(VulkanReadBack, AReadBackNeverWritesPastItsAllocation) {
  auto backend = Start(640, 480);
  const uint32_t physical = 0x600000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 640, 480);
  struct Case {
    const char* name;
    // The second size is 1,228,800 - 2,560 - 1,280 = 1,224,960 bytes, which ends halfway through
    // row 478, so a copy that works in whole rows would write too far.
    uint32_t size;
  } cases[] = {{"nothing to fill", 0}, {"the image less a row and a half", kImageBytes - kPitch - 1280}};
  for (const Case& c : cases) {
    Fill(address, kImageBytes, 0xEE);
    // A new clear in each round makes the target newer than guest memory again; without it the
    // second read-back could be skipped as already done.
    backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF204060, 0, 0);
    backend->ReadBack(address, c.size);
    // Walks the whole image, so both a gap before the limit and a write beyond it are found. The
    // assertion stops at the first wrong word instead of reporting up to 307,200 of them.
    for (uint32_t at = 0; at < kImageBytes; at += 4) {
      const uint32_t expected = at < c.size ? 0xFF204060 : 0xEEEEEEEE;
      const uint32_t value = kernel::ReadGuest32(address + at);
      ASSERT_TRUE(Near(value, expected)) << c.name << " at " << at << std::hex << ": " << value;
    }
  }
}

TEST_F(VulkanReadBack, ATargetNotUsedForEightPresentsIsNotReadBack) {
  auto backend = Start(640, 480);
  const uint32_t physical = 0x700000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 640, 480), front = Surface(0x100000, 640, 480);
  // The two counts sit on either side of the limit: after 8 presents the target is still read
  // back, after 9 it is not and the 0xEE fill stays. The clear in each round counts as a new use,
  // so the first round's presents do not add to the second's.
  for (uint32_t presents : {8u, 9u}) {
    Fill(address, kImageBytes, 0xEE);
    backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
    // Another surface is presented, since presenting the target itself would be a use of it.
    for (uint32_t i = 0; i < presents; ++i) backend->Present(front);
    backend->ReadBack(address, kImageBytes);
    EXPECT_EQ(Pixel(address, 5, 5) == 0xFF0000FF, presents == 8) << presents << std::hex << " " << Pixel(address, 5, 5);
  }
}

TEST_F(VulkanReadBack, AtAnotherRenderScaleTheTargetIsReadBackAtItsGuestSize) {
  // The settings are shared by the whole process, so the old value is kept and put back before the
  // checks; otherwise later tests would run at half scale.
  const uint32_t percent = GetSettings().render_percent;
  GetSettings().render_percent = 50;
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  backend->Present(front);  // takes the new scale
  const uint32_t physical = 0x800000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 640, 480);
  Fill(address, kImageBytes, 0);
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF808000, 0, 0);
  backend->ReadBack(address, kImageBytes);
  GetSettings().render_percent = percent;
  EXPECT_TRUE(Near(Pixel(address, 0, 0), 0xFF808000)) << std::hex << Pixel(address, 0, 0);
  // The last pixel matters most: a read-back that wrote just the smaller host image of 320 x 240
  // would leave the zero fill here.
  EXPECT_TRUE(Near(Pixel(address, 639, 479), 0xFF808000)) << std::hex << Pixel(address, 639, 479);
}

TEST_F(VulkanReadBack, AfterADeviceLossAReadBackFailsAndLeavesGuestMemoryAlone) {
  // The log is shared by the tests of the process, so its length now marks where this test's own
  // lines begin.
  const std::string before = LogText();
  auto backend = Start(640, 480);
  const uint32_t physical = 0x900000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 640, 480);
  Fill(address, kImageBytes, 0xEE);
  // The loss comes before the clear, so the target never gets a picture that could be read back,
  // and guest memory must keep its 0xEE fill.
  backend->InjectDeviceLoss();
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFFFFFFFF, 0, 0);
  backend->ReadBack(address, kImageBytes);
  EXPECT_TRUE(backend->IsDeviceLost());
  for (uint32_t at = 0; at < kImageBytes; at += 4) ASSERT_EQ(kernel::ReadGuest32(address + at), 0xEEEEEEEEu) << at;
  // Later read-backs and locks fail the same way, and no late copy is taken.
  backend->Lock(address, kImageBytes);
  EXPECT_FALSE(backend->TakeFinishedCopy(address, kImageBytes));
  EXPECT_EQ(Pixel(address, 0, 0), 0xEEEEEEEEu);
  const std::string log = LogText().substr(before.size());
  // One message comes from ReadBack and one from Lock; TakeFinishedCopy returns false without
  // adding a third.
  EXPECT_EQ(CountOf(log, "could not be read back (the GPU is lost), guest memory is unchanged"), 2) << log;
}

// The title thread takes finished copies while the render thread queues
// them: nothing before its submission finished, the newest one after, and
// none older than four presents.
TEST_F(VulkanReadBack, LateCopiesAreTakenOnTheTitleThreadOnlyOnceFinished) {
  auto backend = Start(640, 480);
  const uint32_t physical = 0xA00000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 640, 480);
  // The test's own thread plays the render thread. Joining before the return makes the result
  // visible here and keeps the two threads from calling the backend at the same time.
  auto takeOnTitleThread = [&] {
    bool taken = false;
    std::thread title([&] { taken = backend->TakeFinishedCopy(address, kImageBytes); });
    title.join();
    return taken;
  };
  EXPECT_FALSE(takeOnTitleThread());  // no copy was ever queued
  Fill(address, kImageBytes, 0);
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF112233, 0, 0);
  backend->StartCopy(address);
  EXPECT_FALSE(takeOnTitleThread());  // recorded, not submitted
  EXPECT_EQ(Pixel(address, 0, 0), 0u);
  // Gets the recorded copy submitted and finished, after which the title thread may take it.
  backend->WaitIdle();
  EXPECT_TRUE(takeOnTitleThread());
  EXPECT_TRUE(Near(Pixel(address, 320, 240), 0xFF112233)) << std::hex << Pixel(address, 320, 240);
  // A copy taken once is not written again over the game's own writes.
  kernel::WriteGuest32(address, 0x55555555);
  // True means a finished copy is available, not that memory was written: the marker 0x55555555
  // has to survive this second call.
  EXPECT_TRUE(takeOnTitleThread());
  EXPECT_EQ(Pixel(address, 0, 0), 0x55555555u);
  // A newer copy wins; one queued five presents ago is never taken.
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF445566, 0, 0);
  backend->Lock(address, kImageBytes);  // takes the old copy, queues a new one
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  backend->Present(front);
  backend->WaitIdle();
  EXPECT_TRUE(takeOnTitleThread());
  EXPECT_TRUE(Near(Pixel(address, 1, 1), 0xFF445566)) << std::hex << Pixel(address, 1, 1);
  // With the present after the lock, six presents have now passed since the copy was queued, and
  // none of them queued a newer one.
  for (int i = 0; i < 5; ++i) backend->Present(front);
  EXPECT_FALSE(takeOnTitleThread());
}

TEST_F(VulkanReadBack, CopiesBetweenTargetsAtScaleOneAndHalved) {
  auto backend = Start(640, 480);
  const uint32_t a = 0xB00000, b = 0xC00000, c = 0xD00000;
  const gpu::SurfaceRef source = Surface(a, 640, 480), same = Surface(b, 640, 480), half = Surface(c, 320, 240);
  backend->Clear(StateFor(source), 0, nullptr, kColourFlags, 0xFF00FF00, 0, 0);
  const gpu::Rect corner = {0, 0, 64, 64};
  // The red corner on green shows position as well as colour: at scale one it covers 64 x 64
  // pixels of the copy, halved it covers 32 x 32.
  backend->Clear(StateFor(source), 1, &corner, kColourFlags, 0xFFFF0000, 0, 0);
  // Both destinations start black, so red or green in them can only come from the copies.
  backend->Clear(StateFor(same), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  backend->Clear(StateFor(half), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  // No rectangles are given (count 0, null lists), which copies the whole source.
  backend->CopyRects(source, same, 0, 0, 0, 1.0f, 1.0f);   // an image copy of the whole target
  backend->CopyRects(source, half, 0, 0, 0, 0.5f, 0.5f);   // the blit pass, 2 x 2 samples
  backend->CopyRects(source, source, 0, 0, 0, 1.0f, 1.0f);  // onto itself: nothing
  backend->ReadBack(Virtual(b), kImageBytes);
  EXPECT_TRUE(Near(Pixel(Virtual(b), 10, 10), 0xFFFF0000)) << std::hex << Pixel(Virtual(b), 10, 10);
  EXPECT_TRUE(Near(Pixel(Virtual(b), 320, 240), 0xFF00FF00)) << std::hex << Pixel(Virtual(b), 320, 240);
  const uint32_t halfBytes = 1280 * 240;
  backend->ReadBack(Virtual(c), halfBytes);
  // Rows of the halved surface are 1,280 bytes; Pixel would step 2,560 and land on every second
  // row. Pixel (10, 10) comes from about (20, 20) in the source, inside the red corner, and (200,
  // 200) from about (400, 400), in the green.
  auto halfPixel = [&](uint32_t x, uint32_t y) { return kernel::ReadGuest32(Virtual(c) + y * 1280 + x * 4); };
  EXPECT_TRUE(Near(halfPixel(10, 10), 0xFFFF0000)) << std::hex << halfPixel(10, 10);
  EXPECT_TRUE(Near(halfPixel(200, 200), 0xFF00FF00)) << std::hex << halfPixel(200, 200);
  EXPECT_FALSE(backend->IsDeviceLost());
}

TEST_F(VulkanReadBack, ACopyFromASurfaceNeverDrawnIsDoneInGuestMemoryAndShownByTheDestination) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef source = GuestHeaderSurface(Virtual(0xE90000), 0x1000000);
  // The headers lie 0x20 bytes apart, enough for 20 bytes each, and the pixels 2 MiB apart, more
  // than the 1,228,800 bytes of an image.
  const gpu::SurfaceRef destination = GuestHeaderSurface(Virtual(0xE90020), 0x1200000);
  Fill(Virtual(source.data), kImageBytes, 0x40);
  // Gives the destination a render target while the source has none, so the copy has to be done in
  // guest memory and then reach that target.
  backend->Clear(StateFor(destination), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  backend->CopyRects(source, destination, 0, 0, 0, 1.0f, 1.0f);
  // Checked before any read-back, so the value can only have been written by the copy itself.
  EXPECT_EQ(Pixel(Virtual(destination.data), 5, 5), 0x40404040u);
  // The destination's target took the new pixels in: reading it back gives them.
  Fill(Virtual(destination.data), kImageBytes, 0);
  backend->ReadBack(Virtual(destination.data), kImageBytes);
  EXPECT_TRUE(Near(Pixel(Virtual(destination.data), 600, 400), 0x40404040))
      << std::hex << Pixel(Virtual(destination.data), 600, 400);
}

// Clears are not draws: a visibility test around a masked clear (drawn as a
// pass) and a whole one reports 0 pixels.
TEST_F(VulkanReadBack, VisibilityReportsDoNotCountClears) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef target = Surface(0xE00000, 640, 480);
  const uint32_t reports = Virtual(0xE80000);
  // The fill makes the final 0 meaningful: a report that was never written would still read
  // 0xEEEEEEEE.
  Fill(reports, 16, 0xEE);
  gpu::DrawState& state = StateFor(target);
  state.kelvin[0x17CC / 4] = 1;
  const gpu::Rect quarter = {0, 0, 320, 240};
  backend->BeginVisibilityTest();
  // Red alone is masked and takes a pass, the one kind of clear that could add samples to the
  // count; the next clear writes all channels.
  backend->Clear(state, 1, &quarter, gpu::ClearRed, 0xFFFFFFFF, 0, 0);
  backend->Clear(state, 1, &quarter, kColourFlags, 0xFFFFFFFF, 0, 0);
  backend->EndVisibilityTest(reports);
  state.kelvin[0x17CC / 4] = 0;
  backend->Present(Surface(0x100000, 640, 480));
  // Reports reach guest memory once the GPU has finished the frame, so they are read after the
  // present and this wait.
  backend->WaitIdle();
  EXPECT_EQ(backend->OpenVisibilityTests(), 0u);
  EXPECT_EQ(kernel::ReadGuest32(reports + 8), 0u);
}

TEST_F(VulkanReadBack, ACaptureWritesEachTargetAsTheFrameLeavesItAndTheFinalPicture) {
  TempFolder folder("capture");
  auto backend = Start(640, 480);
  const uint32_t a = 0xF00000, b = 0xF80000;
  const gpu::SurfaceRef first = Surface(a, 640, 480), second = Surface(b, 320, 240);
  // Opened before the first clear, so that clear becomes record 0; the present ends the capture
  // and closes its file.
  ASSERT_TRUE(gpu::OpenCapture(backend->Capture(), folder.path()));
  backend->Clear(StateFor(first), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
  backend->Clear(StateFor(second), 0, nullptr, kColourFlags, 0xFF00FF00, 0, 0);
  backend->CopyRects(second, first, 0, 0, 0, 1.0f, 1.0f);
  const gpu::Rect corner = {0, 0, 8, 8};
  backend->Clear(StateFor(first), 1, &corner, kColourFlags, 0xFFFFFFFF, 0, 0);  // back to the first target
  backend->Present(first);
  EXPECT_EQ(backend->Capture().file, nullptr);
  // Each target is written when the frame moves on from it, named with the
  // number of the next record; the last one when the capture ends.
  char name[32];
  // Records 0 to 3 are the two clears, the copy and the corner clear. Moving to the second target
  // before record 1 writes 0001 for the first; the copy writes its destination as 0003_copy;
  // returning to the first target writes 0003 for the second; the present writes 0004 for the
  // first.
  for (const auto& [number, address, copy] : {std::tuple{1u, a, false}, std::tuple{3u, a, true},
                                              std::tuple{3u, b, false}, std::tuple{4u, a, false}}) {
    // File names carry the virtual address, while the lines of frame.txt checked below carry the
    // physical one.
    std::snprintf(name, sizeof name, copy ? "%04u_copy_%08X.bmp" : "%04u_%08X.bmp", number, Virtual(address));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "final.bmp"));
  // A BMP has 54 bytes of headers, then 4 bytes for each of the 640 x 480 pixels: 1,228,854 in
  // all.
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "final.bmp"), 54u + 640u * 480u * 4u);
  const std::string text = ReadFile(folder.path() / "frame.txt");
  char line[96];
  std::snprintf(line, sizeof line, "0000 clear rt %08X ds 00000000 flags F0 color FF0000FF z 0.000", a);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  std::snprintf(line, sizeof line, "0002 copy %08X target to %08X", b, a);
  EXPECT_NE(text.find(line), std::string::npos) << text;
}
