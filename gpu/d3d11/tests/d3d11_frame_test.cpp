// The Direct3D 11 renderer's frame work under Wine: visibility reports of a
// known draw at render scales 1 and 2, draws without queries, WaitIdle
// without an idle query, the letter-box read back before present, clear
// and copy tables, read-back and late copies against a second thread, and
// the capture's records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gpu/d3d11/d3d11_backend.h"
#include "gpu/d3d11/tests/d3d11_test_support.h"
#include "gpu/d3d11/tests/draw_fixture.h"
#include "gpu/vulkan/display_values.h"
#include "gpu/vulkan/tests/vulkan_harness.h"
#include "host/settings.h"
#include "host/tests/temp_folder.h"
#include "kernel/guest_check.h"
#include "kernel/memory.h"
#include "tests/support/log_text.h"

using namespace vulkantest;
using namespace d3d11frame;

namespace {

// Output size, render percentage and aspect as the test needs them, put back afterwards.
class D3D11Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    saved_ = GetSettings();
    Output(640, 480, 100);
  }
  void TearDown() override {
    backend_.reset();
    gpu::D3D11Backend::RefuseQueries = false;
    gpu::D3D11Backend::RefuseMaps = false;
    GetSettings() = saved_;
  }
  static void Output(uint32_t width, uint32_t height, uint32_t percent) {
    GetSettings().width = width;
    GetSettings().height = height;
    GetSettings().render_percent = percent;
  }
  gpu::D3D11Backend& Start(int width = 640, int height = 480) {
    GameWindow(width, height);
    gpu::D3D11Backend::ReadablePresents = true;
    backend_ = std::make_unique<gpu::D3D11Backend>();
    EXPECT_TRUE(backend_->Init(640, 480));
    backend_->Present(front_);  // takes the render scale of the settings
    return *backend_;
  }
  static uint32_t Virtual(uint32_t physical) { return kernel::PhysicalToVirtual(physical); }
  static uint32_t Word(uint32_t address) {
    uint32_t value = 0;
    std::memcpy(&value, kernel::GuestBase + address, 4);
    return value;
  }
  static void Fill(uint32_t address, uint32_t bytes, uint8_t value) {
    std::memset(kernel::GuestBase + address, value, bytes);
  }
  // A pixel of a target drawn at its guest size.
  uint32_t PixelOf(const gpu::SurfaceRef& surface, uint32_t width, uint32_t x, uint32_t y, bool depth = false) {
    std::vector<uint32_t> pixels;
    if (!backend_->GuestSizePixels(surface, depth, pixels)) return 0xDEADBEEF;
    return pixels[size_t(y) * width + x];
  }

  std::unique_ptr<gpu::D3D11Backend> backend_;
  const gpu::SurfaceRef front_ = Surface(0x100000, 640, 480);
  Settings saved_;
};

// A white quad over a rectangle of a target, drawn while counting is on or
// off (register 0x17CC).
void CountedRectangle(gpu::D3D11Backend& backend, const gpu::SurfaceRef& target, const gpu::Rect& rect,
                      uint32_t counting) {
  const float x1 = float(rect.x1), y1 = float(rect.y1), x2 = float(rect.x2), y2 = float(rect.y2);
  const d3d11test::Vertex quad[4] = {{x1, y1, 0.5f, 1, 0xFFFFFFFF, 0, 0},
                                     {x2, y1, 0.5f, 1, 0xFFFFFFFF, 1, 0},
                                     {x2, y2, 0.5f, 1, 0xFFFFFFFF, 1, 1},
                                     {x1, y2, 0.5f, 1, 0xFFFFFFFF, 0, 1}};
  d3d11test::PutVertices(quad, 4);
  gpu::DrawState& state = d3d11test::State(false);
  state.target = target;
  state.viewport = StateFor(target).viewport;
  gpu::MarkRegisterWrite(state, 0x17CC, counting);
  backend.Draw(state, 8, 0, 4, nullptr);
}

}  // namespace

TEST_F(D3D11Frame, VisibilityReportsCountAKnownDrawAtRenderScalesOneAndTwo) {
  for (uint32_t scale : {1u, 2u}) {
    Output(640, 480, 100 * scale);
    gpu::D3D11Backend& backend = Start();
    const gpu::SurfaceRef target = Surface(0x200000, 64, 32);
    backend.Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
    std::vector<uint32_t> host;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(backend.TargetPixels(target, false, host, width, height));
    EXPECT_EQ(width, 64 * scale);
    const uint32_t reports = Virtual(0x280000);
    Fill(reports, 48, 0xEE);
    backend.BeginVisibilityTest();
    CountedRectangle(backend, target, {0, 0, 10, 10}, 1);
    CountedRectangle(backend, target, {20, 0, 40, 20}, 0);  // counting off: no query
    CountedRectangle(backend, target, {10, 10, 15, 14}, 1);
    backend.EndVisibilityTest(reports);
    backend.EndVisibilityTest(reports + 16);  // again: the same draws
    backend.BeginVisibilityTest();
    backend.EndVisibilityTest(reports + 32);  // nothing counted
    backend.WaitIdle();
    EXPECT_EQ(backend.OpenVisibilityTests(), 0u);
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t at = reports + 16 * i;
      EXPECT_EQ(Word(at), uint32_t(backend.FrameCount())) << scale << " " << i;
      EXPECT_EQ(Word(at + 4), 0u);
      EXPECT_EQ(Word(at + 8), i < 2 ? 120u : 0u) << "scale " << scale << ", report " << i;
      EXPECT_EQ(Word(at + 12), 0u);
    }
    // Written at a present, a report carries the number of the frame it was
    // made in. (Its count is held above, after WaitIdle: polled while the GPU
    // finishes, Wine's d3d11 now and then hands out a finished count of 0.)
    backend.BeginVisibilityTest();
    CountedRectangle(backend, target, {0, 0, 8, 8}, 1);
    backend.EndVisibilityTest(reports);
    const uint64_t frame = backend.FrameCount();
    // Presents until the device has answered, however long a busy machine takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (backend.OpenVisibilityTests() && std::chrono::steady_clock::now() < deadline) backend.Present(front_);
    ASSERT_EQ(backend.OpenVisibilityTests(), 0u);
    EXPECT_GE(Word(reports), uint32_t(frame));
    EXPECT_LT(Word(reports), uint32_t(backend.FrameCount()));
  }
}

TEST_F(D3D11Frame, WithoutQueriesDrawsCountAsVisibleAndWaitIdleStillWaits) {
  gpu::D3D11Backend::RefuseQueries = true;
  gpu::D3D11Backend& backend = Start();
  const gpu::SurfaceRef target = Surface(0x300000, 64, 32);
  const uint32_t report = Virtual(0x380000);
  Fill(report, 16, 0xEE);
  backend.BeginVisibilityTest();
  CountedRectangle(backend, target, {0, 0, 4, 4}, 1);
  backend.EndVisibilityTest(report);
  // A copy of the test's own, made before WaitIdle, can be mapped without waiting after it.
  ASSERT_NE(backend.Device(), nullptr);
  D3D11_TEXTURE2D_DESC desc = {};
  desc.Width = desc.Height = 2048;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  gpu::Com<ID3D11Texture2D> image, copy;
  ASSERT_TRUE(SUCCEEDED(backend.Device()->CreateTexture2D(&desc, nullptr, image.Put())));
  desc.Usage = D3D11_USAGE_STAGING;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ASSERT_TRUE(SUCCEEDED(backend.Device()->CreateTexture2D(&desc, nullptr, copy.Put())));
  gpu::Com<ID3D11DeviceContext> context;
  backend.Device()->GetImmediateContext(context.Put());
  context->CopyResource(copy.Get(), image.Get());
  backend.WaitIdle();
  D3D11_MAPPED_SUBRESOURCE mapped = {};
  EXPECT_EQ(context->Map(copy.Get(), 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped), S_OK);
  if (mapped.pData) context->Unmap(copy.Get(), 0);
  // Not "0 pixels visible": the whole 64 x 32 target, and the log says so.
  EXPECT_EQ(Word(report + 8), 64u * 32u);
  const std::string log = LogText();
  EXPECT_NE(log.find("counts draws without a query as fully visible (2048)"), std::string::npos);
  EXPECT_NE(log.find("d3d11: no occlusion queries, visibility tests count their draws' whole targets as visible"),
            std::string::npos);
}

TEST_F(D3D11Frame, AVisibilityReportOutsideGuestMemoryIsNotWritten) {
  gpu::D3D11Backend& backend = Start();
  backend.BeginVisibilityTest();
  backend.EndVisibilityTest(0xFFFFFFF8);
  backend.WaitIdle();
  EXPECT_EQ(backend.OpenVisibilityTests(), 0u);
  EXPECT_NE(LogText().find("a visibility report at FFFFFFF8 lies outside guest memory"), std::string::npos);
}

TEST_F(D3D11Frame, ThePictureIsLetterBoxedToItsAspect) {
  struct Case {
    uint32_t outputWidth, outputHeight;  // widescreen from the output size
    int width, height;
    int pictureLeft, pictureTop, pictureRight, pictureBottom;  // exclusive right and bottom
  } cases[] = {
      {640, 480, 1280, 720, 160, 0, 1120, 720},    // 4:3 in a wide window: bars left and right
      {1280, 720, 1280, 720, 0, 0, 1280, 720},     // 16:9 fills it
      {1280, 720, 1000, 1000, 0, 219, 1000, 781},  // 1000 x 562.5, centred
  };
  for (const Case& c : cases) {
    Output(c.outputWidth, c.outputHeight, 100);
    gpu::D3D11Backend& backend = Start(c.width, c.height);
    backend.Clear(StateFor(front_), 0, nullptr, kColourFlags, 0xFF8040C0, 0, 0);
    backend.Present(front_);
    Picture shown;
    ASSERT_TRUE(backend.PresentedPixels(shown.pixels, shown.width, shown.height));
    ASSERT_EQ(shown.width, uint32_t(c.width));
    const int midX = c.width / 2, midY = c.height / 2;
    auto inside = [&](int x, int y) { return Near(shown.At(x, y), 0xFF8040C0); };
    auto black = [&](int x, int y) { return shown.At(x, y) == 0xFF000000u; };
    EXPECT_TRUE(inside(c.pictureLeft, midY)) << c.width;
    EXPECT_TRUE(inside(c.pictureRight - 1, midY)) << c.width;
    EXPECT_TRUE(inside(midX, c.pictureTop + 1)) << c.width;
    EXPECT_TRUE(inside(midX, c.pictureBottom - 2)) << c.width;
    // The bars, where there are any.
    EXPECT_TRUE(c.pictureLeft == 0 || black(c.pictureLeft - 1, midY)) << c.width;
    EXPECT_TRUE(c.pictureRight == c.width || black(c.pictureRight, midY)) << c.width;
    EXPECT_TRUE(c.pictureTop == 0 || black(midX, c.pictureTop - 2)) << c.width;
    EXPECT_TRUE(c.pictureBottom == c.height || black(midX, c.pictureBottom + 1)) << c.width;
  }
}

TEST_F(D3D11Frame, ClearsOfChannelsDepthAndStencilTouchOnlyWhatTheyName) {
  gpu::D3D11Backend& backend = Start();
  const gpu::SurfaceRef colour = Surface(0x400000, 64, 32);
  const gpu::SurfaceRef depth = Surface(0x440000, 64, 32, 0x2A);
  const gpu::Rect left = {0, 0, 16, 32};
  struct Case {
    uint32_t flags;
    const gpu::Rect* rect;
    uint32_t colour;
    float z;
    uint32_t x, y;      // probe
    uint32_t expected;  // colour, or depth in red (0..255)
    bool depth;
  } cases[] = {
      {kColourFlags, nullptr, 0x80FF0000, 0, 40, 10, 0x80FF0000, false},
      // The alpha bit off: red, green and blue written, alpha kept.
      {gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue, nullptr, 0xFF00FF00, 0, 40, 10, 0x8000FF00, false},
      {gpu::ClearDepth, nullptr, 0, 1.0f, 40, 10, 0, true},      // z 1 stores 0
      {gpu::ClearDepth, &left, 0, -0.5f, 5, 10, 255, true},      // z below 0 stores 1, in the rectangle
      {gpu::ClearDepth, &left, 0, -0.5f, 40, 10, 0, true},       // ... only there
      {gpu::ClearStencil, nullptr, 0, 0.5f, 5, 10, 255, true},   // stencil only: depth stays
      {gpu::ClearDepth, &left, 0, 0.75f, 5, 10, 64, true},       // depth 1 - z
  };
  for (const Case& c : cases) {
    backend.Clear(StateFor(colour, depth), c.rect ? 1 : 0, c.rect, c.flags, c.colour, c.z, 0x55);
    const uint32_t seen = PixelOf(c.depth ? depth : colour, 64, c.x, c.y, c.depth);
    if (c.depth) {
      EXPECT_NEAR(double((seen >> 16) & 0xFF), double(c.expected), 2.0) << std::hex << c.flags << " " << seen;
    } else {
      EXPECT_TRUE(Near(seen, c.expected)) << std::hex << c.flags << " " << seen;
    }
  }
}

TEST_F(D3D11Frame, CopiesAreClippedToBothTargetsAndScaled) {
  gpu::D3D11Backend& backend = Start();
  const gpu::SurfaceRef source = Surface(0x500000, 64, 32);
  backend.Clear(StateFor(source), 0, nullptr, kColourFlags, 0xFFFF0000, 0, 0);
  const gpu::Rect square = {0, 0, 8, 8};
  backend.Clear(StateFor(source), 1, &square, kColourFlags, 0xFF00FF00, 0, 0);
  const uint32_t lists = Virtual(0x580000);
  struct Case {
    int32_t rect[4];
    int32_t point[2];
    uint32_t x, y, expected;  // probe of the destination (cleared blue first)
  } cases[] = {
      {{0, 0, 8, 8}, {60, 28}, 61, 29, 0xFF00FF00},      // cut at the destination's corner
      {{0, 0, 8, 8}, {60, 28}, 63, 31, 0xFF00FF00},
      {{56, 24, 200, 200}, {0, 0}, 7, 7, 0xFFFF0000},    // reaching outside the source: what lies inside
      {{56, 24, 200, 200}, {0, 0}, 8, 8, 0xFF0000FF},
      {{0, 0, 8, 8}, {64, 0}, 0, 0, 0xFF0000FF},         // a point outside the destination: nothing
      {{-8, -8, 8, 8}, {0, 0}, 4, 4, 0xFF0000FF},        // a rectangle with negative corners is refused
  };
  const gpu::SurfaceRef destination = Surface(0x600000, 64, 32);
  for (const Case& c : cases) {
    backend.Clear(StateFor(destination), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
    std::memcpy(kernel::GuestBase + lists, c.rect, 16);
    std::memcpy(kernel::GuestBase + lists + 16, c.point, 8);
    backend.CopyRects(source, destination, 1, lists, lists + 16, 1.0f, 1.0f);
    EXPECT_EQ(PixelOf(destination, 64, c.x, c.y), c.expected) << c.rect[0] << "," << c.point[0] << " at " << c.x;
  }
  // Scale 2 without rectangles: the whole 32 x 16 source over the whole 64 x 32 destination.
  const gpu::SurfaceRef small = Surface(0x680000, 32, 16);
  backend.Clear(StateFor(small), 0, nullptr, kColourFlags, 0xFFFF0000, 0, 0);
  backend.Clear(StateFor(small), 1, &square, kColourFlags, 0xFF00FF00, 0, 0);
  backend.CopyRects(small, destination, 0, 0, 0, 2.0f, 2.0f);
  EXPECT_EQ(PixelOf(destination, 64, 12, 12), 0xFF00FF00u);
  EXPECT_EQ(PixelOf(destination, 64, 20, 20), 0xFFFF0000u);
  EXPECT_EQ(PixelOf(destination, 64, 63, 31), 0xFFFF0000u);
  // Scale 0.5: each destination pixel averages 2 x 2 source pixels.
  const gpu::SurfaceRef stripes = Surface(0x700000, 64, 32);
  backend.Clear(StateFor(stripes), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  for (int32_t x = 0; x < 64; x += 2) {
    const gpu::Rect column = {x, 0, x + 1, 32};
    backend.Clear(StateFor(stripes), 1, &column, kColourFlags, 0xFFFFFFFF, 0, 0);
  }
  const gpu::SurfaceRef halved = Surface(0x740000, 32, 16);
  backend.CopyRects(stripes, halved, 0, 0, 0, 0.5f, 0.5f);
  EXPECT_TRUE(Near(PixelOf(halved, 32, 10, 5), 0xFF808080, 3)) << std::hex << PixelOf(halved, 32, 10, 5);
}

TEST_F(D3D11Frame, ReadBackAtScaleTwoAndLateCopiesTakenOnAnotherThread) {
  Output(640, 480, 200);
  gpu::D3D11Backend& backend = Start();
  const uint32_t physical = 0x800000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 40, 8);
  const uint32_t pitch = 192, size = pitch * 8;
  Fill(address, size + 64, 0xEE);
  backend.Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF102030, 0, 0);
  const gpu::Rect corner = {39, 7, 40, 8};
  backend.Clear(StateFor(target), 1, &corner, kColourFlags, 0xFFA0B0C0, 0, 0);
  // Drawn down from the 80 x 16 host target: guest pixels, guest pitch.
  backend.ReadBack(address, size);
  EXPECT_EQ(Word(address), 0xFF102030u);
  EXPECT_TRUE(Near(Word(address + 7 * pitch + 39 * 4), 0xFFA0B0C0)) << std::hex << Word(address + 7 * pitch + 39 * 4);
  EXPECT_EQ(Word(address + 160), 0xEEEEEEEEu) << "row padding is not the image's";
  EXPECT_EQ(Word(address + size), 0xEEEEEEEEu);

  // A title thread takes copies while the render thread draws, copies and presents.
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread title([&] {
    while (!done.load()) {
      if (backend.TakeFinishedCopy(address, size)) ++taken;
      std::this_thread::yield();
    }
  });
  uint32_t last = 0;
  for (uint32_t frame = 0; frame < 40; ++frame) {
    last = 0xFF000000u | (frame * 0x030507u);
    backend.Clear(StateFor(target), 0, nullptr, kColourFlags, last, 0, 0);
    backend.StartCopy(address);
    backend.Present(front_);
  }
  // Every copy collected, then one more of a last colour.
  backend.WaitIdle();
  backend.Present(front_);
  last = 0xFF0A0B0C;
  backend.Clear(StateFor(target), 0, nullptr, kColourFlags, last, 0, 0);
  backend.StartCopy(address);
  backend.WaitIdle();
  backend.Present(front_);
  done = true;
  title.join();
  EXPECT_GT(taken.load(), 0);
  ASSERT_TRUE(backend.TakeFinishedCopy(address, size));
  EXPECT_TRUE(Near(Word(address), last)) << std::hex << Word(address) << " " << last;
  EXPECT_EQ(Word(address + size), 0xEEEEEEEEu) << "nothing past the allocation";
  // A wild address: refused, nothing written.
  EXPECT_FALSE(backend.TakeFinishedCopy(0xFFFFF000, size));
}

TEST_F(D3D11Frame, AReadBackOrLateCopyThatCannotBeMappedLeavesGuestMemoryAndTheCopyAlone) {
  gpu::D3D11Backend& backend = Start();
  const uint32_t physical = 0xA00000, address = Virtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 40, 8);
  const uint32_t size = 192 * 8;
  Fill(address, size, 0xEE);
  backend.Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF224466, 0, 0);
  gpu::D3D11Backend::RefuseMaps = true;
  backend.ReadBack(address, size);
  EXPECT_EQ(Word(address), 0xEEEEEEEEu);
  backend.StartCopy(address);
  backend.WaitIdle();
  backend.Present(front_);  // the finished copy cannot be collected
  EXPECT_FALSE(backend.TakeFinishedCopy(address, size));
  EXPECT_EQ(Word(address), 0xEEEEEEEEu);
  gpu::D3D11Backend::RefuseMaps = false;
  // Still drawn: the next read-back copies it. The copy waited and is collected now.
  backend.ReadBack(address, size);
  EXPECT_EQ(Word(address), 0xFF224466u);
  Fill(address, size, 0xEE);
  backend.Present(front_);
  EXPECT_TRUE(backend.TakeFinishedCopy(address, size));
  EXPECT_EQ(Word(address), 0xFF224466u);
  EXPECT_NE(LogText().find("it stays uncollected"), std::string::npos);
}

TEST_F(D3D11Frame, ACaptureRecordsClearsCopiesAndTheTargetsTheDrawsLeave) {
  gpu::D3D11Backend& backend = Start();
  const TempFolder scratch("capture");
  const std::filesystem::path& folder = scratch.path();
  ASSERT_TRUE(gpu::OpenCapture(backend.Capture(), folder));
  const gpu::SurfaceRef a = Surface(0x900000, 32, 16), b = Surface(0x940000, 32, 16);
  backend.Clear(StateFor(a), 0, nullptr, kColourFlags, 0xFFFF0000, 0, 0);
  backend.Clear(StateFor(b), 0, nullptr, kColourFlags, 0xFF00FF00, 0, 0);  // leaves a: written out
  backend.Clear(StateFor(a), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);  // leaves b
  backend.CopyRects(a, b, 0, 0, 0, 1.0f, 1.0f);
  backend.Clear(StateFor(front_), 0, nullptr, kColourFlags, 0xFF808080, 0, 0);
  backend.Present(front_);
  EXPECT_EQ(backend.Capture().file, nullptr) << "the capture ends at the present";
  std::stringstream text;
  text << std::ifstream(folder / "frame.txt").rdbuf();
  EXPECT_NE(text.str().find("0000 clear rt 00900000 ds 00000000 flags F0 color FFFF0000 z 0.000"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("0003 copy 00900000 target to 00940000"), std::string::npos) << text.str();
  const uint32_t va = Virtual(0x900000), vb = Virtual(0x940000);
  char name[64];
  for (auto [events, address] : {std::pair{1u, va}, std::pair{2u, vb}, std::pair{4u, va}}) {
    std::snprintf(name, sizeof name, "%04u_%08X.bmp", events, address);
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  }
  std::snprintf(name, sizeof name, "0004_copy_%08X.bmp", vb);
  EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(folder / "final.bmp"));
}

// A depth buffer of another size at the address of one of the back buffer's
// size gets a host target of its own: clearing the second keeps the first.
TEST_F(D3D11Frame, DepthBuffersOfTwoSizesAtOneAddressLiveSideBySide) {
  gpu::D3D11Backend& backend = Start();
  const gpu::SurfaceRef colour = Surface(0x500000, 640, 480);
  const gpu::SurfaceRef large = Surface(0x600000, 640, 480, 0x2A), small = Surface(0x600000, 320, 240, 0x2A);
  backend.Clear(StateFor(colour, large), 0, nullptr, gpu::ClearDepth, 0, 0.25f, 0);  // stores 0.75
  const size_t targets = backend.TargetCount();
  backend.Clear(StateFor(colour, small), 0, nullptr, gpu::ClearDepth, 0, 0.75f, 0);  // stores 0.25
  EXPECT_EQ(backend.TargetCount(), targets + 1);
  EXPECT_NEAR(double((PixelOf(large, 640, 600, 400, true) >> 16) & 0xFF), 191.0, 2.0);
  EXPECT_NEAR(double((PixelOf(small, 320, 100, 100, true) >> 16) & 0xFF), 64.0, 2.0);
}

// A new render percentage makes every host target again at the new scale at
// the next present, from what it held.
TEST_F(D3D11Frame, ARenderScaleChangeRemakesTheTargetsAtThePresent) {
  gpu::D3D11Backend& backend = Start();
  const gpu::SurfaceRef target = Surface(0x200000, 64, 32);
  backend.Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF112233, 0, 0);
  std::vector<uint32_t> host;
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(backend.TargetPixels(target, false, host, width, height));
  EXPECT_EQ(width, 64u);
  Output(640, 480, 150);
  backend.Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF445566, 0, 0);
  ASSERT_TRUE(backend.TargetPixels(target, false, host, width, height));
  EXPECT_EQ(width, 64u) << "the scale changes only at a present";
  const size_t targets = backend.TargetCount();
  backend.Present(front_);
  EXPECT_EQ(backend.TargetCount(), targets);
  ASSERT_TRUE(backend.TargetPixels(target, false, host, width, height));
  EXPECT_EQ(width, 96u);
  EXPECT_EQ(host[size_t(24) * width + 48], 0xFF445566u);
  backend.Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF778899, 0, 0);
  ASSERT_TRUE(backend.TargetPixels(target, false, host, width, height));
  EXPECT_EQ(width, 96u);
  EXPECT_EQ(height, 48u);
  EXPECT_EQ(host[size_t(24) * width + 48], 0xFF778899u);
}

// A source never drawn on the GPU is copied in guest memory; the
// destination's host target takes the new pixels in, so a read-back of it
// gives them.
TEST_F(D3D11Frame, ACopyFromASurfaceNeverDrawnIsDoneInGuestMemoryAndShownByTheDestination) {
  gpu::D3D11Backend& backend = Start();
  constexpr uint32_t kPitch = 2560, kImageBytes = kPitch * 480;
  const gpu::SurfaceRef source = GuestHeaderSurface(Virtual(0xE90000), 0x1000000);
  const gpu::SurfaceRef destination = GuestHeaderSurface(Virtual(0xE90020), 0x1200000);
  Fill(Virtual(source.data), kImageBytes, 0x40);
  backend.Clear(StateFor(destination), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  backend.CopyRects(source, destination, 0, 0, 0, 1.0f, 1.0f);
  EXPECT_EQ(Word(Virtual(destination.data) + 5 * kPitch + 5 * 4), 0x40404040u);
  Fill(Virtual(destination.data), kImageBytes, 0);
  backend.ReadBack(Virtual(destination.data), kImageBytes);
  const uint32_t seen = Word(Virtual(destination.data) + 400 * kPitch + 600 * 4);
  EXPECT_TRUE(Near(seen, 0x40404040)) << std::hex << seen;
}
