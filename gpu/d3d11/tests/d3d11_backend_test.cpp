// The Direct3D 11 renderer under Wine, driven through the backend interface:
// start-up and its log, the swap chain following the window (a window without
// area skipped), the cleared front buffer shown through the gamma table
// between black bars, rectangle and depth clears read back, CPU-written guest
// pixels, and the compile cache.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <thread>

#include "gpu/d3d11/d3d11_backend.h"
#include "gpu/d3d11/tests/d3d11_test_support.h"
#include "gpu/perf_stats.h"
#include "gpu/write_stamps.h"
#include "gpu/vulkan/tests/vulkan_harness.h"
#include "host/window_state.h"
#include "kernel/memory.h"
#include "title/title_descriptor.h"

using namespace vulkantest;
using namespace d3d11frame;

namespace {

// The window comes first because Init needs one, as InitWithoutAWindowFailsCleanly shows. The
// guest size stays 640 x 480 whatever the window's size, and a failed Init marks the test as
// failed but still returns the backend.
std::unique_ptr<gpu::D3D11Backend> StartD3D11(int width, int height) {
  GameWindow(width, height);
  gpu::D3D11Backend::ReadablePresents = true;
  auto backend = std::make_unique<gpu::D3D11Backend>();
  EXPECT_TRUE(backend->Init(640, 480));
  return backend;
}

// The adapter DXGI names for high performance; false when it names none.
bool HighPerformanceAdapter(DXGI_ADAPTER_DESC1& out) {
  IDXGIFactory6* factory = nullptr;
  if (FAILED(CreateDXGIFactory2(0, __uuidof(IDXGIFactory6), reinterpret_cast<void**>(&factory)))) return false;
  IDXGIAdapter1* adapter = nullptr;
  // The description is read only if the enumeration gave an adapter. The pointer stays null
  // otherwise, which the release below checks for.
  const bool named = SUCCEEDED(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                                   __uuidof(IDXGIAdapter1),
                                                                   reinterpret_cast<void**>(&adapter))) &&
                     SUCCEEDED(adapter->GetDesc1(&out));
  if (adapter) adapter->Release();
  factory->Release();
  return named;
}

// A picture read back from the swap chain, rows without padding: in a picture 640 wide, pixel (2,
// 3) is at 3 * 640 + 2 = 1922. At does no range check, so the probes must lie inside the picture.
struct Shown {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

Shown Presented(gpu::D3D11Backend& backend) {
  Shown p;
  EXPECT_TRUE(backend.PresentedPixels(p.pixels, p.width, p.height));
  return p;
}

}  // namespace

TEST(D3D11Backend, StartsWithDeviceAndSwapChainAndLogsThem) {
  const std::string before = LogText();
  auto backend = StartD3D11(640, 480);
  EXPECT_FALSE(backend->IsDeviceLost());
  EXPECT_EQ(backend->SwapchainWidth(), 640u);
  EXPECT_EQ(backend->SwapchainHeight(), 480u);
  // The log only grows, so cutting off its earlier length leaves the lines this start-up wrote.
  const std::string log = LogText().substr(before.size());
  for (const char* line : {"D3D11 adapter: ", "d3d11: swap chain 640x480", "d3d11: 640x480 guest, 640x480 window"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Three flip-model buffers, a frame latency of 1, 32-bit float depth with stencil.
  DXGI_SWAP_CHAIN_DESC1 chain = {};
  ASSERT_EQ(backend->Swapchain()->GetDesc1(&chain), S_OK);
  EXPECT_EQ(chain.BufferCount, 3u);
  EXPECT_EQ(chain.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
  IDXGIDevice1* dxgi = nullptr;
  ASSERT_EQ(backend->Device()->QueryInterface(__uuidof(IDXGIDevice1), reinterpret_cast<void**>(&dxgi)), S_OK);
  UINT latency = 0;
  EXPECT_EQ(dxgi->GetMaximumFrameLatency(&latency), S_OK);
  EXPECT_EQ(latency, 1u);
  // The device runs on the adapter DXGI names for high performance, and the
  // log names it.
  DXGI_ADAPTER_DESC1 preferred = {};
  // Needed for the comparisons below: on a machine where DXGI names no such adapter the test stops
  // here as failed.
  ASSERT_TRUE(HighPerformanceAdapter(preferred)) << "DXGI names no high-performance adapter here";
  IDXGIAdapter* adapter = nullptr;
  ASSERT_EQ(dxgi->GetAdapter(&adapter), S_OK);
  DXGI_ADAPTER_DESC used = {};
  EXPECT_EQ(adapter->GetDesc(&used), S_OK);
  adapter->Release();
  dxgi->Release();
  // The LUID identifies the adapter itself, where two cards of one model would share a
  // description. Its two halves are compared separately.
  EXPECT_EQ(used.AdapterLuid.LowPart, preferred.AdapterLuid.LowPart);
  EXPECT_EQ(used.AdapterLuid.HighPart, preferred.AdapterLuid.HighPart);
  std::string name;
  // Narrowed one character at a time, which is enough for adapter names in plain ASCII.
  for (const wchar_t* c = preferred.Description; *c; ++c) name += char(*c);
  EXPECT_NE(log.find("D3D11 adapter: " + name), std::string::npos) << name << "\n" << log;
  EXPECT_EQ(backend->Device()->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  gpu::D3D11Backend::Target* depth = backend->EnsureTarget(Surface(0x280000, 64, 32, 0x2A), true);
  ASSERT_NE(depth, nullptr);
  D3D11_TEXTURE2D_DESC texture = {};
  depth->texture->GetDesc(&texture);
  // The typeless form lets one texture carry a depth-stencil view as well as a view for shaders to
  // sample.
  EXPECT_EQ(texture.Format, DXGI_FORMAT_R32G8X24_TYPELESS);
}

TEST(D3D11Backend, ADeviceTheChosenAdapterRefusesIsMadeOnTheDefaultOne) {
  const std::string before = LogText();
  // The switch is static and is read during start-up, so it is turned off again straight after,
  // before it can affect the backends of later tests.
  gpu::D3D11Backend::RefuseChosenAdapter = true;
  auto backend = StartD3D11(640, 480);
  gpu::D3D11Backend::RefuseChosenAdapter = false;
  EXPECT_NE(backend->Device(), nullptr);
  const std::string log = LogText().substr(before.size());
  EXPECT_NE(log.find("d3d11: the high-performance adapter made no device; trying the default one"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("D3D11 adapter: default"), std::string::npos) << log;
  // Falling back must not be reported as having no device at all.
  EXPECT_EQ(log.find("d3d11: no device"), std::string::npos) << log;
}

TEST(D3D11Backend, InitWithoutAWindowFailsCleanly) {
  GameWindow(640, 480);
  const HWND window = MainWindowHandle;
  // The handle is global: it is saved, cleared for the inner block and put back at the end. The
  // block also destroys the backend while there is still no window, so its destructor is tried in
  // that state too.
  MainWindowHandle = nullptr;
  {
    gpu::D3D11Backend backend;
    EXPECT_FALSE(backend.Init(640, 480));
    backend.Present(Surface(0x100000, 640, 480));  // harmless after a failed start
  }
  MainWindowHandle = window;
}

TEST(D3D11Backend, TheSwapChainFollowsTheWindowAndThePictureKeepsItsAspect) {
  auto backend = StartD3D11(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  struct Case {
    int width, height;
    // The order counts. The 0 x 0 window comes second and expects the 400 x 300 chain left by the
    // first case, which shows that a window without area does not resize it.
    uint32_t chainWidth, chainHeight;
  } cases[] = {{400, 300, 400, 300}, {0, 0, 400, 300}, {1024, 600, 1024, 600}, {600, 800, 600, 800}};
  for (const Case& c : cases) {
    GameWindow(c.width, c.height);
    backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF808080, 0, 0);
    backend->Present(front);
    EXPECT_EQ(backend->SwapchainWidth(), c.chainWidth) << c.width;
    EXPECT_EQ(backend->SwapchainHeight(), c.chainHeight) << c.width;
    EXPECT_FALSE(backend->IsDeviceLost());
    const Shown p = Presented(*backend);
    ASSERT_EQ(p.width, c.chainWidth);
    EXPECT_TRUE(Near(p.At(p.width / 2, p.height / 2), 0xFF808080)) << std::hex << p.At(p.width / 2, p.height / 2);
    // 4:3 inside black bars: at the sides of a wide window, above and below a tall one.
    if (c.chainWidth * 3 > c.chainHeight * 4) {
      // A 1024 x 600 window holds an 800 x 600 picture, so each side bar is (1024 - 800) / 2 = 112
      // wide and column 2 lies in the left one. The 400 x 300 window is 4:3 itself and takes
      // neither branch.
      EXPECT_EQ(p.At(2, p.height / 2) & 0xFFFFFF, 0u);
    }
    if (c.chainWidth * 3 < c.chainHeight * 4) {
      // In the 600 x 800 window the picture is 600 x 450, which leaves 175 rows above and below
      // it.
      EXPECT_EQ(p.At(p.width / 2, 2) & 0xFFFFFF, 0u);
    }
  }
}

TEST(D3D11Backend, TheGammaRampReachesThePicture) {
  auto backend = StartD3D11(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  // Three tables of 256 entries, one after the other. All three are inverted here, so the picture
  // must come out as the complement of the clear colour.
  uint8_t ramp[768];
  for (int i = 0; i < 256; ++i) ramp[i] = ramp[256 + i] = ramp[512 + i] = uint8_t(255 - i);
  backend->SetGammaRamp(ramp);
  backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF306090, 0, 0);
  backend->Present(front);
  const Shown p = Presented(*backend);
  // 0x306090 turns into 0xCF9F6F. Alpha is masked off on both sides, as the ramp does not cover
  // it.
  EXPECT_TRUE(Near(p.At(320, 240) & 0xFFFFFF, ~0xFF306090u & 0xFFFFFF)) << std::hex << p.At(320, 240);
}

TEST(D3D11Backend, RectangleAndDepthClearsReachTheTargets) {
  auto backend = StartD3D11(640, 480);
  const gpu::SurfaceRef colour = Surface(0x200000, 64, 32);
  const gpu::SurfaceRef depth = Surface(0x280000, 64, 32, 0x2A);
  backend->Clear(StateFor(colour), 0, nullptr, kColourFlags, 0xFFFF0000, 0, 0);
  // Right and bottom edges are exclusive: the first rectangle covers columns 8 to 15 and rows 4 to
  // 11. The second is left with columns 60 to 63 and rows 28 to 31 of the 64 x 32 target.
  const gpu::Rect rects[2] = {{8, 4, 16, 12}, {60, 28, 200, 200}};  // the second is cut at the edge
  backend->Clear(StateFor(colour), 2, rects, kColourFlags, 0xFF00FF00, 0, 0);
  backend->Clear(StateFor(colour, depth), 0, nullptr, gpu::ClearDepth | gpu::ClearStencil, 0, 0.5f, 0x7F);
  // A count of 1 takes the first rectangle only, so the far corner keeps the depth of 0.5 from the
  // full clear.
  backend->Clear(StateFor(colour, depth), 1, rects, gpu::ClearDepth, 0, 0.25f, 0);
  // No rectangles: the viewport only (the left half).
  gpu::DrawState& half = StateFor(colour);
  half.viewport.width = 32;
  // Only blue is written, on the left half: red 0xFFFF0000 becomes 0xFFFF00FF there, and the green
  // rectangle becomes 0xFF00FFFF.
  backend->Clear(half, 0, nullptr, gpu::ClearBlue, 0xFF0000FF, 0, 0);
  // Green only: the red of the first clear stays where the rectangles left it.
  const gpu::Rect corner = {0, 28, 4, 32};
  // Adds green to the magenta of the lower left corner, which gives the white expected at (1, 30).
  backend->Clear(StateFor(colour), 1, &corner, gpu::ClearGreen, 0xFF00FF00, 0, 0);
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(backend->TargetPixels(colour, false, pixels, width, height));
  // The target is at the render scale: probes are guest pixels' centres.
  const double sx = width / 64.0, sy = height / 32.0;
  // The half pixel aims at the centre: at twice the guest size, guest column 15 reads host column
  // 15.5 * 2 = 31, still inside the rectangle.
  auto at = [&](uint32_t x, uint32_t y) { return pixels[size_t((y + 0.5) * sy) * width + size_t((x + 0.5) * sx)]; };
  struct Probe {
    // The pairs on either side of an edge matter most: (15, 11) is the last pixel of the first
    // rectangle and (16, 11) is already outside it.
    uint32_t x, y, expected;
  } probes[] = {{0, 0, 0xFFFF00FF}, {8, 4, 0xFF00FFFF}, {15, 11, 0xFF00FFFF}, {16, 11, 0xFFFF00FF},
                {63, 31, 0xFF00FF00}, {40, 31, 0xFFFF0000}, {1, 30, 0xFFFFFFFF}, {31, 0, 0xFFFF00FF}};
  for (const Probe& p : probes)
    EXPECT_EQ(at(p.x, p.y), p.expected) << p.x << "," << p.y << " " << std::hex << at(p.x, p.y);
  // Depth, drawn into colour at the guest size (Wine reads a depth texture's
  // staging copy back as zero): 1 - z, 0.75 inside the rectangle, 0.5 elsewhere.
  std::vector<uint32_t> depthPixels;
  ASSERT_TRUE(backend->GuestSizePixels(depth, true, depthPixels));
  struct DepthProbe {
    uint32_t x, y;
    // Expected red out of 255: 1 - 0.25 = 0.75 gives 191 and 1 - 0.5 gives 128. The tolerance of 2
    // allows for rounding.
    double red;
  } depthProbes[] = {{10, 6, 191}, {15, 11, 191}, {16, 11, 128}, {2, 2, 128}, {63, 31, 128}};
  for (const DepthProbe& p : depthProbes)
    EXPECT_NEAR(double((depthPixels[size_t(p.y) * 64 + p.x] >> 16) & 0xFF), p.red, 2.0) << p.x << "," << p.y;
}

TEST(D3D11Backend, CpuWrittenFrontBufferPixelsReachThePicture) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  auto backend = StartD3D11(640, 480);
  const uint32_t physical = 0x300000;
  const gpu::SurfaceRef front = Surface(physical, 640, 480, 0x1E);  // X8R8G8B8: alpha ignored
  // The surface's header as the game holds it (rows of 2560 bytes).
  const uint32_t words[5] = {0x50001, physical, 0, front.format, front.size | (39u << 24)};
  std::memcpy(kernel::GuestBase + front.header, words, sizeof words);
  const uint32_t address = kernel::PhysicalToVirtual(physical);
  // Zeroed before the first present, so the colours found later can only come from the writes made
  // after it.
  std::memset(kernel::GuestBase + address, 0, 2560 * 480);
  const gpu::PerfCounters& perf = gpu::Perf();
  // The counters are shared by the whole process, so the test keeps their starting values and
  // compares differences. The reference reads them live.
  const uint64_t targets = perf.newTargets, uploads = perf.targetUploads;
  const double swap = perf.swap;
  backend->Present(front);  // the target takes in the memory as it is
  // Left half red, right half blue, both with a zero alpha byte. The picture must still come out
  // opaque because the format has no alpha.
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t x = 0; x < 640; ++x)
      kernel::WriteGuest32(address + y * 2560 + x * 4, x < 320 ? 0x00FF0000 : 0x000000FF);
  }
  // The front end stamps the surface's data as written; the renderer then
  // looks at the bytes again.
  gpu::BumpWriteStamp(front.header);
  backend->Present(front);
  const Shown p = Presented(*backend);
  EXPECT_TRUE(Near(p.At(100, 240), 0xFFFF0000)) << std::hex << p.At(100, 240);
  EXPECT_TRUE(Near(p.At(540, 240), 0xFF0000FF)) << std::hex << p.At(540, 240);
  // The statistics saw one new target, one upload of its pixels and the time
  // spent on the swap chain.
  EXPECT_EQ(perf.newTargets - targets, 1u);
  EXPECT_EQ(perf.targetUploads - uploads, 1u);
  EXPECT_GT(perf.swap, swap);
}

TEST(D3D11Backend, TheCompileCacheKeepsResultsAndLogsAFailureOnce) {
  auto backend = StartD3D11(640, 480);
  const size_t before = backend->CompiledShaderCount();
  const std::string good = "float4 main(float4 p : POSITION) : SV_Position { return p * 1.#INF; }";
  ID3DBlob* first = backend->Compile(good, "main", "vs_5_0");
  // The cache returns the very same blob for the same source, entry point and profile, so
  // comparing pointers shows that nothing was compiled again.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(backend->Compile(good, "main", "vs_5_0"), first);
  EXPECT_NE(backend->Compile(good, "main", "vs_4_0"), first) << "the profile is part of the key";
  const std::string bad = "float4 main() : SV_Target { return no_such_name; }";
  const std::string log = LogText();
  EXPECT_EQ(backend->Compile(bad, "main", "ps_5_0"), nullptr);
  // The second request must be answered from the remembered failure: null again, but without a
  // second log line.
  EXPECT_EQ(backend->Compile(bad, "main", "ps_5_0"), nullptr);
  EXPECT_EQ(CountOf(LogText().substr(log.size()), "d3d11: ps_5_0 compile failed"), 1);
  // Three new entries: the good source under two profiles, and the failed one, which counts as
  // well.
  EXPECT_EQ(backend->CompiledShaderCount(), before + 3);
}

TEST(D3D11Backend, ReadBackBringsADrawnTargetIntoGuestMemoryWithinItsAllocation) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  auto backend = StartD3D11(640, 480);
  const uint32_t physical = 0x400000;
  const uint32_t address = kernel::PhysicalToVirtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 40, 8);  // pitch 192: rows padded
  // A row has 40 * 4 = 160 bytes of pixels in a pitch of 192. The last row needs no padding, so
  // the image ends at 192 * 7 + 160 = 1504.
  const uint32_t pitch = 192, whole = pitch * 7 + 40 * 4;
  // The fill pattern runs 64 bytes past the last row, so that a write beyond the image shows.
  std::memset(kernel::GuestBase + address, 0xEE, pitch * 8 + 64);
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF123456, 0, 0);
  struct Case {
    uint32_t size;
    bool written;
  } cases[] = {
      {whole - 64, true},   // a short last row: what fits is written, nothing beyond
      {whole, true},
      {whole / 2, false},   // the image does not fit: refused
  };
  for (const Case& c : cases) {
    std::memset(kernel::GuestBase + address, 0xEE, pitch * 8 + 64);
    // Drawn again for each case: a target not drawn since its last read-back is not written to
    // memory, as the end of this test shows.
    backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF123456, 0, 0);
    backend->ReadBack(address, c.size);
    uint32_t first = 0, last = 0, padding = 0;
    std::memcpy(&first, kernel::GuestBase + address, 4);
    std::memcpy(&last, kernel::GuestBase + address + c.size - 4, 4);
    std::memcpy(&padding, kernel::GuestBase + address + 160, 4);
    EXPECT_EQ(first, c.written ? 0xFF123456u : 0xEEEEEEEEu) << c.size;
    if (c.written) {
      EXPECT_EQ(last, 0xFF123456u) << c.size;
    }
    // Offset 160 is the first byte after the pixels of row 0, and the gap up to 192 must keep the
    // fill pattern.
    EXPECT_EQ(padding, 0xEEEEEEEEu) << "row padding is not the image's";
    uint32_t after = 0;
    std::memcpy(&after, kernel::GuestBase + address + c.size, 4);
    EXPECT_EQ(after, 0xEEEEEEEEu) << "nothing past the allocation, size " << c.size;
  }
  // Not drawn since the last read-back: guest memory already holds it.
  std::memset(kernel::GuestBase + address, 0, 4);
  backend->ReadBack(address, whole);
  // The refused last case above may have left the drawing still to be read back, so these calls
  // settle it first. Only then does a zeroed word that stays zero prove that the next call wrote
  // nothing.
  backend->ReadBack(address, whole);
  std::memset(kernel::GuestBase + address, 0, 4);
  backend->ReadBack(address, whole);
  uint32_t first = 1;
  std::memcpy(&first, kernel::GuestBase + address, 4);
  EXPECT_EQ(first, 0u);
}

TEST(D3D11Backend, CopyRectsCopiesDrawnTargetsDirectlyAndScaled) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  auto backend = StartD3D11(640, 480);
  const gpu::SurfaceRef source = Surface(0x500000, 64, 32);
  const gpu::Rect square = {8, 4, 16, 12};
  backend->Clear(StateFor(source), 0, nullptr, kColourFlags, 0xFFFF0000, 0, 0);
  backend->Clear(StateFor(source), 1, &square, kColourFlags, 0xFF00FF00, 0, 0);
  // Guest lists: one rectangle {left, top, right, bottom} and one point {x, y}.
  const uint32_t lists = kernel::PhysicalToVirtual(0x580000);
  // The 8 x 8 square goes to the point (40, 20), so it covers columns 40 to 47 and rows 20 to 27
  // of the destination.
  const int32_t rect[4] = {8, 4, 16, 12}, point[2] = {40, 20};
  std::memcpy(kernel::GuestBase + lists, rect, sizeof rect);
  std::memcpy(kernel::GuestBase + lists + 16, point, sizeof point);

  auto pixelAt = [&](const gpu::SurfaceRef& surface, uint32_t guestWidth, uint32_t x, uint32_t y) {
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    EXPECT_TRUE(backend->TargetPixels(surface, false, pixels, width, height));
    // One scale serves both axes, because the targets keep the guest's aspect.
    const double s = double(width) / guestWidth;
    return pixels.empty() ? 0u : pixels[size_t((y + 0.5) * s) * width + size_t((x + 0.5) * s)];
  };
  const gpu::SurfaceRef whole = Surface(0x600000, 64, 32);
  // A count of 0 with no lists copies the whole surface.
  backend->CopyRects(source, whole, 0, 0, 0, 1.0f, 1.0f);
  EXPECT_EQ(pixelAt(whole, 64, 10, 6), 0xFF00FF00u);
  EXPECT_EQ(pixelAt(whole, 64, 30, 20), 0xFFFF0000u);

  const gpu::SurfaceRef moved = Surface(0x680000, 64, 32);
  // Painted black first, so that pixels the copy should leave alone can be told from copied ones.
  backend->Clear(StateFor(moved), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  backend->CopyRects(source, moved, 1, lists, lists + 16, 1.0f, 1.0f);
  EXPECT_EQ(pixelAt(moved, 64, 41, 21), 0xFF00FF00u);
  EXPECT_EQ(pixelAt(moved, 64, 47, 27), 0xFF00FF00u);
  EXPECT_EQ(pixelAt(moved, 64, 48, 28), 0xFF000000u) << "only the rectangle";
  EXPECT_EQ(pixelAt(moved, 64, 10, 6), 0xFF000000u) << "at the point, not at its own corner";

  // Half size: the whole source over the whole 32 x 16 destination.
  const gpu::SurfaceRef half = Surface(0x700000, 32, 16);
  backend->CopyRects(source, half, 0, 0, 0, 0.5f, 0.5f);
  // Destination pixel (5, 3) corresponds to about (11, 7) in the source, inside the green square,
  // and (20, 10) to about (41, 21), outside it. Near allows for filtering while scaling.
  EXPECT_TRUE(Near(pixelAt(half, 32, 5, 3), 0xFF00FF00)) << std::hex << pixelAt(half, 32, 5, 3);
  EXPECT_TRUE(Near(pixelAt(half, 32, 20, 10), 0xFFFF0000)) << std::hex << pixelAt(half, 32, 20, 10);
  // Onto itself: nothing happens.
  backend->CopyRects(source, source, 0, 0, 0, 1.0f, 1.0f);
  EXPECT_EQ(pixelAt(source, 64, 10, 6), 0xFF00FF00u);
}

TEST(D3D11Backend, LateCopiesReachGuestMemoryFromTheTitleThreadOnce) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  auto backend = StartD3D11(640, 480);
  const uint32_t physical = 0x800000;
  const uint32_t address = kernel::PhysicalToVirtual(physical);
  const gpu::SurfaceRef target = Surface(physical, 40, 8);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  const uint32_t pitch = 192, size = pitch * 8;
  std::memset(kernel::GuestBase + address, 0xEE, size + 64);
  auto take = [&](uint32_t bytes) {  // on a thread of its own, as the title calls it
    bool taken = false;
    // Joined at once, so the call comes from another thread but does not overlap with the
    // renderer's own calls.
    std::thread([&] { taken = backend->TakeFinishedCopy(address, bytes); }).join();
    return taken;
  };
  EXPECT_FALSE(take(size)) << "no copy was started";
  backend->Clear(StateFor(target), 0, nullptr, kColourFlags, 0xFF445566, 0, 0);
  // The order is needed: StartCopy queues the copy, WaitIdle lets the device finish it, and the
  // next present collects it. Only then can another thread take it.
  backend->StartCopy(address);
  backend->WaitIdle();
  backend->Present(front);  // collects the finished copy
  // A refused request does not use the copy up: the next call, with enough room, still gets it.
  EXPECT_FALSE(take(size / 2)) << "the image does not fit";
  ASSERT_TRUE(take(size));
  uint32_t first = 0, last = 0, after = 0;
  std::memcpy(&first, kernel::GuestBase + address, 4);
  // The last pixel of the image: row 7, column 39, at byte 7 * 192 + 39 * 4 = 1500.
  std::memcpy(&last, kernel::GuestBase + address + pitch * 7 + 39 * 4, 4);
  std::memcpy(&after, kernel::GuestBase + address + size, 4);
  EXPECT_EQ(first, 0xFF445566u);
  EXPECT_EQ(last, 0xFF445566u);
  EXPECT_EQ(after, 0xEEEEEEEEu);
  // Delivered once: the same copy is not written again, and still counts as taken.
  std::memset(kernel::GuestBase + address, 0, 4);
  // Taking the copy again succeeds without writing, so the word zeroed above stays zero.
  EXPECT_TRUE(take(size));
  std::memcpy(&first, kernel::GuestBase + address, 4);
  EXPECT_EQ(first, 0u);
  // Too old after five more presents.
  for (int i = 0; i < 5; ++i) backend->Present(front);
  EXPECT_FALSE(take(size));
}

TEST(D3D11Backend, TheOverlayIsDrawnOverThePicture) {
  auto backend = StartD3D11(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  // The callback draws a 50 x 50 magenta square in the top left corner. Window and guest are both
  // 640 x 480, so the square's coordinates are also pixels of the picture.
  CurrentTitle.on_overlay_frame = [](double) {
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(50, 50), IM_COL32(255, 0, 255, 255));
  };
  backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF808080, 0, 0);
  backend->Present(front);
  // The title descriptor is global, so the callback is removed before the checks and does not draw
  // into the frames of later tests.
  CurrentTitle.on_overlay_frame = nullptr;
  const Shown p = Presented(*backend);
  EXPECT_TRUE(Near(p.At(10, 10), 0xFFFF00FF)) << std::hex << p.At(10, 10);
  EXPECT_TRUE(Near(p.At(320, 240), 0xFF808080)) << std::hex << p.At(320, 240);
}
