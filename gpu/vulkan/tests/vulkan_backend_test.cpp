// The Vulkan renderer on lavapipe under Wine, driven through the backend
// interface: start and teardown, frame slots, a cleared front buffer shown
// and read back through the gamma table, CPU-written guest pixels, window
// size changes, the render scale, and an injected device loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "gpu/perf_stats.h"
#include "gpu/vulkan/pass_shaders.h"
#include "gpu/vulkan/tests/vulkan_harness.h"
#include "gpu/write_stamps.h"
#include "host/settings.h"
#include "gpu/graphics_settings.h"
#include "host/window_state.h"
#include "kernel/memory.h"

using namespace vulkantest;

namespace {

bool Near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int da = int((a >> shift) & 0xFF), db = int((b >> shift) & 0xFF);
    if (da - db > 2 || db - da > 2) return false;
  }
  return true;
}

gpu::DrawState& StateFor(const gpu::SurfaceRef& target) {
  static gpu::DrawState state;
  state = gpu::DrawState();
  state.target = target;
  return state;
}

constexpr uint32_t kColourFlags = gpu::ClearRed | gpu::ClearGreen | gpu::ClearBlue | gpu::ClearAlpha;

}  // namespace

TEST(VulkanBackend, StartsAndTearsDownCleanly) {
  const std::string before = LogText();
  {
    auto backend = Start(640, 480);
    EXPECT_EQ(gpu::VulkanBackendsAlive.load(), 1);
    EXPECT_TRUE(gpu::ProbeVulkan());  // answered without probing while a backend lives
    EXPECT_FALSE(backend->IsDeviceLost());
    EXPECT_EQ(backend->SwapchainWidth(), 640u);
    EXPECT_EQ(backend->SwapchainHeight(), 480u);
  }
  EXPECT_EQ(gpu::VulkanBackendsAlive.load(), 0);
  EXPECT_TRUE(gpu::ProbeVulkan());
  const std::string log = LogText().substr(before.size());
  for (const char* line : {"Vulkan device: ", "Vulkan adapter: ", "Vulkan features: ", "vulkan: swap chain 640x480",
                           "vulkan: 640x480 guest, 640x480 window", "Vulkan: supported"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A second backend after the first one is gone starts the same way.
  auto again = Start(640, 480);
  EXPECT_EQ(gpu::VulkanBackendsAlive.load(), 1);
}

TEST(VulkanBackend, AClearedFrontBufferIsShownThroughTheGammaTableWithBars) {
  auto backend = Start(800, 480);  // wider than 4:3: bars left and right
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  struct Case {
    const char* name;
    bool invert;
    uint32_t colour, expected;
  } cases[] = {
      {"identity ramp", false, 0xFF2040C0, 0xFF2040C0},
      {"inverted ramp", true, 0xFF2040C0, 0xFFDFBF3F},
  };
  // The desktop's output height scales the target (the picture is drawn
  // scaled); an output 480 rows high keeps it 640 x 480 (with the identity
  // ramp the picture is copied as it is).
  const uint32_t width = GetSettings().width, height = GetSettings().height;
  for (const uint32_t outputHeight : {height, 480u}) {
    GetSettings().width = outputHeight == 480 ? 640 : width;
    GetSettings().height = outputHeight;
    backend->Present(front);  // takes the render scale in
    for (const Case& c : cases) {
      uint8_t ramp[768];
      for (int i = 0; i < 768; ++i) ramp[i] = uint8_t(c.invert ? 255 - (i & 255) : (i & 255));
      backend->SetGammaRamp(ramp);
      backend->Clear(StateFor(front), 0, nullptr, kColourFlags, c.colour, 0, 0);
      backend->Present(front);
      const Picture p = Presented(*backend);
      ASSERT_EQ(p.width, 800u) << c.name;
      ASSERT_EQ(p.height, 480u) << c.name;
      EXPECT_TRUE(Near(p.At(400, 240), c.expected)) << c.name << outputHeight << std::hex << " " << p.At(400, 240);
      EXPECT_TRUE(Near(p.At(81, 1), c.expected)) << c.name << outputHeight << std::hex << " " << p.At(81, 1);
      EXPECT_TRUE(Near(p.At(718, 478), c.expected)) << c.name << outputHeight << std::hex << " " << p.At(718, 478);
      EXPECT_EQ(p.At(79, 240), 0xFF000000u) << c.name << outputHeight << std::hex << " " << p.At(79, 240);
      EXPECT_EQ(p.At(720, 10), 0xFF000000u) << c.name << outputHeight << std::hex << " " << p.At(720, 10);
    }
  }
  GetSettings().width = width;
  GetSettings().height = height;
}

TEST(VulkanBackend, ClearRectanglesReachOnlyTheirArea) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x200000, 640, 480);
  backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF000000, 0, 0);
  const gpu::Rect halves[2] = {{0, 0, 320, 480}, {320, 0, 640, 240}};
  backend->Clear(StateFor(front), 2, halves, kColourFlags, 0xFFFFFFFF, 0, 0);
  backend->Present(front);
  const Picture p = Presented(*backend);
  EXPECT_TRUE(Near(p.At(100, 400), 0xFFFFFFFF));
  EXPECT_TRUE(Near(p.At(500, 100), 0xFFFFFFFF));
  EXPECT_TRUE(Near(p.At(500, 400), 0xFF000000));
}

TEST(VulkanBackend, FrameSlotsAreReusedWithoutGrowingMemory) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  size_t blocksAfterWarmUp = 0;
  for (uint32_t frame = 0; frame < 12; ++frame) {
    if (frame > 0) backend->WaitFrameSlot(frame - 1);
    backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF000000 | frame * 16, 0, 0);
    backend->Present(front);
    EXPECT_EQ(backend->FrameCounter(), frame + 1);
    if (frame == 3) blocksAfterWarmUp = backend->Allocator().blocks.size();
  }
  EXPECT_EQ(backend->PresentCount(), 12u);
  EXPECT_EQ(backend->Allocator().blocks.size(), blocksAfterWarmUp);
  // Each slot has been submitted several times; values only grow.
  const uint64_t a = backend->SlotTimelineValue(0), b = backend->SlotTimelineValue(1),
                 c = backend->SlotTimelineValue(2);
  EXPECT_GT(a, 3u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  // A mid-frame wait keeps the slot and the frame counter.
  backend->WaitIdle();
  EXPECT_EQ(backend->FrameCounter(), 12u);
  // A frame never presented has value 0: no wait.
  backend->WaitFrameSlot(1000);
}

TEST(VulkanBackend, TheSwapChainFollowsTheWindowAndSkipsAWindowWithoutArea) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  struct Case {
    int width, height;
    uint32_t chainWidth, chainHeight;
  } cases[] = {{400, 300, 400, 300}, {0, 0, 400, 300}, {1024, 600, 1024, 600}};
  for (const Case& c : cases) {
    GameWindow(c.width, c.height);
    backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF808080, 0, 0);
    backend->Present(front);
    backend->Present(front);
    EXPECT_EQ(backend->SwapchainWidth(), c.chainWidth) << c.width;
    EXPECT_EQ(backend->SwapchainHeight(), c.chainHeight) << c.width;
    EXPECT_FALSE(backend->IsDeviceLost());
  }
  const Picture p = Presented(*backend);
  EXPECT_EQ(p.width, 1024u);
  EXPECT_TRUE(Near(p.At(512, 300), 0xFF808080));
}

TEST(VulkanBackend, CpuWrittenFrontBufferPixelsReachThePicture) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  auto backend = Start(640, 480);
  const uint32_t physical = 0x300000;
  const gpu::SurfaceRef front = Surface(physical, 640, 480, 0x1E);  // X8R8G8B8: alpha ignored
  // The surface's header as the game holds it (rows of 2560 bytes).
  const uint32_t words[5] = {0x50001, physical, 0, front.format, front.size | (39u << 24)};
  std::memcpy(kernel::GuestBase + front.header, words, sizeof words);
  std::memset(kernel::GuestBase + kernel::PhysicalToVirtual(physical), 0, 2560 * 480);
  const gpu::PerfCounters& perf = gpu::Perf();
  const uint64_t targets = perf.newTargets, uploads = perf.targetUploads, bytes = perf.uploadBytes;
  const double swap = perf.swap;
  backend->Present(front);  // the target takes in the memory as it is
  for (uint32_t y = 0; y < 480; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      kernel::WriteGuest32(kernel::PhysicalToVirtual(physical) + y * 2560 + x * 4, x < 320 ? 0x00FF0000 : 0x000000FF);
    }
  }
  // The game's lock of the surface stamps its data: only then are its bytes looked at.
  const uint32_t header[2] = {0x00040001, physical};
  std::memcpy(kernel::GuestBase + 0x80020000, header, sizeof header);
  gpu::BumpWriteStamp(0x80020000);
  backend->Present(front);
  const Picture p = Presented(*backend);
  // The statistics saw one new target, one upload of its pixels through the
  // upload buffer and the time spent on the swap chain.
  EXPECT_EQ(perf.newTargets - targets, 1u);
  EXPECT_EQ(perf.targetUploads - uploads, 1u);
  EXPECT_GE(perf.uploadBytes - bytes, 640u * 480 * 4);
  EXPECT_GT(perf.swap, swap);
  EXPECT_TRUE(Near(p.At(100, 240), 0xFFFF0000)) << std::hex << p.At(100, 240);
  EXPECT_TRUE(Near(p.At(540, 240), 0xFF0000FF)) << std::hex << p.At(540, 240);

  // Surfaces the guest memory cannot hold, or in a depth format, are never read.
  const gpu::SurfaceRef bad[] = {Surface(0x3FFFF000, 640, 480), Surface(0x03FFF000, 4096, 4096),
                                 Surface(physical, 640, 480, 0x2E)};
  for (const gpu::SurfaceRef& s : bad) {
    backend->Present(s);
    EXPECT_FALSE(backend->IsDeviceLost());
  }
  gpu::SurfaceRef none;
  backend->Present(none);  // no front buffer: black picture
  const Picture black = Presented(*backend);
  EXPECT_EQ(black.At(320, 240), 0xFF000000u);
}

// The targets are made again at the new scale (their contents drawn over,
// which the renderer cases check); the bound ones are forgotten.
TEST(VulkanBackend, ARenderScaleChangeRemakesTargetsAndForgetsTheBoundOnes) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  ASSERT_TRUE(backend->BindTargets(StateFor(front)));
  ASSERT_NE(backend->BoundColour(), nullptr);
  EXPECT_EQ(backend->TargetCount(), 1u);
  const uint32_t hostWidth = backend->BoundColour()->hostWidth;
  const uint32_t percent = GetSettings().render_percent;
  GetSettings().render_percent = percent == 50 ? 75 : 50;
  backend->Present(front);
  GetSettings().render_percent = percent;
  EXPECT_EQ(backend->TargetCount(), 1u);
  EXPECT_EQ(backend->BoundColour(), nullptr);
  ASSERT_NE(backend->FindTarget(front), nullptr);
  EXPECT_NE(backend->FindTarget(front)->hostWidth, hostWidth);
  // A surface without a header never gets a target; the bound pointers stay.
  EXPECT_FALSE(backend->BindTargets(StateFor(gpu::SurfaceRef())));
  backend->Present(front);
  EXPECT_FALSE(backend->IsDeviceLost());
}

TEST(VulkanBackend, AnInjectedDeviceLossIsReportedOnceAndStopsTheWaits) {
  const std::string before = LogText();
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  backend->Present(front);
  EXPECT_FALSE(backend->IsDeviceLost());
  backend->InjectDeviceLoss();
  backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFFFFFFFF, 0, 0);
  backend->Present(front);
  EXPECT_TRUE(backend->IsDeviceLost());
  backend->Present(front);
  backend->WaitFrameSlot(1);
  backend->WaitIdle();
  EXPECT_TRUE(backend->IsDeviceLost());
  const std::string log = LogText().substr(before.size());
  EXPECT_EQ(CountOf(log, "vulkan: submit failed (-4), the GPU is lost"), 1) << log;
  backend.reset();
  EXPECT_EQ(gpu::VulkanBackendsAlive.load(), 0);
}

// Run on its own (see CMakeLists.txt): proves the validation layer is active
// by making an invalid call whose message the run must show.
TEST(ValidationCanary, AnInvalidCallIsReported) {
  auto backend = Start(640, 480);
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = 0;  // invalid: a buffer must have a size
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (gpu::vkCreateBuffer(backend->Device(), &info, nullptr, &buffer) == VK_SUCCESS && buffer) {
    gpu::vkDestroyBuffer(backend->Device(), buffer, nullptr);
  }
}

TEST(VulkanBackend, InitWithoutAWindowFailsCleanly) {
  GameWindow(640, 480);
  const HWND window = MainWindowHandle;
  MainWindowHandle = nullptr;
  const std::string before = LogText();
  {
    gpu::VulkanBackend backend;
    EXPECT_FALSE(backend.Init(640, 480));
    backend.Present(Surface(0x100000, 640, 480));  // never started: nothing happens
    EXPECT_FALSE(backend.IsDeviceLost());
  }
  MainWindowHandle = window;
  EXPECT_EQ(gpu::VulkanBackendsAlive.load(), 0);
  EXPECT_NE(LogText().substr(before.size()).find("vulkan: no surface for the window"), std::string::npos);
}

TEST(VulkanBackend, TheOverlayLoaderFallsBackToCoreNames) {
  auto backend = Start(640, 480);
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"vkCmdBeginRenderingKHR", true}, {"vkCmdEndRenderingKHR", true}, {"vkCmdDraw", true},
               {"vkCreateSwapchainKHR", true},  {"vkNoSuchThingKHR", false},   {"KHR", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(gpu::LoadOverlayVulkanFunction(c.name, backend.get()) != nullptr, c.found) << c.name;
  }
}

TEST(VulkanBackend, PassPipelinesAreBuiltOnceAndFailuresAreRemembered) {
  auto backend = Start(640, 480);
  using Pass = gpu::VulkanBackend::PassDescription;
  const Pass hdr = {gpu::vulkan::HdrOutputPassHlsl, "vs", "psmain", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0, 15};
  const Pass blended = {gpu::vulkan::BlitPassHlsl, "vs", "psmain", VK_FORMAT_B8G8R8A8_UNORM, 1, 15};
  for (const Pass& pass : {hdr, blended}) {
    const VkPipeline pipeline = backend->PassPipeline(pass);
    EXPECT_NE(pipeline, VK_NULL_HANDLE) << pass.psEntry;
    EXPECT_EQ(backend->PassPipeline(pass), pipeline);
  }
  static const char kUnknown[] = "float4 main() : SV_Target { return 0; }";
  const Pass unknown = {kUnknown, "vs", "psmain", VK_FORMAT_B8G8R8A8_UNORM, 0, 15};
  const std::string before = LogText();
  EXPECT_EQ(backend->PassPipeline(unknown), VK_NULL_HANDLE);
  EXPECT_EQ(backend->PassPipeline(unknown), VK_NULL_HANDLE);
  EXPECT_EQ(CountOf(LogText().substr(before.size()), "vulkan: the psmain pass's pipeline failed"), 1);
}

TEST(VulkanBackend, TheHdrOutputPassEncodesTheFrameWithThePqCurve) {
  gpu::VulkanBackend::TreatChainAsHdr10 = true;
  auto backend = Start(800, 480);
  gpu::VulkanBackend::TreatChainAsHdr10 = false;
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  // HDR output off: mid grey is decoded with the sRGB curve and shown at the
  // SDR white level of 200 nits: 43.2 nits, PQ 0.427 (109 of 255).
  gpu::HdrEnabled = false;
  backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF808080, 0, 0);
  backend->Present(front);
  Picture p = Presented(*backend);
  EXPECT_TRUE(Near(p.At(400, 240), 0xFF6D6D6D)) << std::hex << p.At(400, 240);
  EXPECT_TRUE(Near(p.At(10, 240), 0xFF000000)) << std::hex << p.At(10, 240);  // the bars stay black
  // HDR output on at a brightness of 0 nits (clamped to 1): a finite, dark picture.
  gpu::HdrEnabled = true;
  const int32_t brightness = gpu::HdrBrightness;
  gpu::HdrBrightness = 0;
  backend->Present(front);
  p = Presented(*backend);
  gpu::HdrBrightness = brightness;
  gpu::HdrEnabled = false;
  const uint32_t dark = p.At(400, 240);
  EXPECT_EQ(dark >> 24, 0xFFu);
  EXPECT_LT(dark & 0xFF, 0x6Du);
  EXPECT_FALSE(backend->IsDeviceLost());
}

TEST(VulkanBackend, AWindowWithoutAreaAtStartGetsItsChainLater) {
  // Wine reports the surface of a window without area as 1 x 1, so Init may
  // make a tiny chain; either way it succeeds and presents skip the window.
  auto backend = Start(0, 0);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  const std::string before = LogText();
  for (int i = 0; i < 3; ++i) backend->Present(front);  // no chain, no acquire: the frames are still submitted
  EXPECT_EQ(backend->FrameCounter(), 3u);
  EXPECT_EQ(CountOf(LogText().substr(before.size()), "vulkan: swap chain"), 0) << "no chain is made meanwhile";
  GameWindow(320, 240);
  backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
  backend->Present(front);
  EXPECT_EQ(backend->SwapchainWidth(), 320u);
  EXPECT_EQ(CountOf(LogText().substr(before.size()), "vulkan: swap chain 320x240"), 1);
  const Picture p = Presented(*backend);
  EXPECT_TRUE(Near(p.At(160, 120), 0xFF0000FF)) << std::hex << p.At(160, 120);
}

// A SPIR-V buffer whose contents change at one address (as a freed buffer's
// address is handed to the next shader) gets the module of its new contents.
TEST(VulkanBackend, ShaderModulesFollowTheCodeNotItsAddress) {
  auto backend = Start(640, 480);
  const gpu::vulkan::Spirv blit = gpu::vulkan::PassSpirv(gpu::vulkan::BlitPassHlsl, "vs");
  const gpu::vulkan::Spirv clear = gpu::vulkan::PassSpirv(gpu::vulkan::ClearPassHlsl, "psmain");
  ASSERT_TRUE(blit.code && clear.code);
  std::vector<uint32_t> buffer;
  buffer.reserve(std::max(blit.bytes, clear.bytes) / 4);  // one address for both texts
  buffer.assign(blit.code, blit.code + blit.bytes / 4);
  const size_t before = backend->ShaderModuleCount();
  const VkShaderModule first = backend->ShaderModule(buffer.data(), buffer.size() * 4);
  ASSERT_NE(first, VK_NULL_HANDLE);
  const uint32_t* address = buffer.data();
  buffer.assign(clear.code, clear.code + clear.bytes / 4);
  ASSERT_EQ(buffer.data(), address);
  const VkShaderModule second = backend->ShaderModule(buffer.data(), buffer.size() * 4);
  EXPECT_NE(second, VK_NULL_HANDLE);
  EXPECT_NE(second, first);
  // Equal contents elsewhere share the module.
  const std::vector<uint32_t> copy(blit.code, blit.code + blit.bytes / 4);
  EXPECT_EQ(backend->ShaderModule(copy.data(), copy.size() * 4), first);
  EXPECT_EQ(backend->ShaderModuleCount(), before + 2);
}

// The 16 bytes of a report: the presents before the one that writes it, 0,
// the count, 0. A test without counted draws is written by that present.
TEST(VulkanBackend, AVisibilityReportCarriesThePresentsBeforeIt) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  const uint32_t report = kernel::PhysicalToVirtual(0xE90000);
  for (int i = 0; i < 2; ++i) backend->Present(front);
  std::memset(kernel::GuestBase + report, 0xEE, 16);
  backend->BeginVisibilityTest();
  backend->EndVisibilityTest(report);
  backend->Present(front);
  uint32_t words[4] = {};
  std::memcpy(words, kernel::GuestBase + report, sizeof words);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], 0u);
  EXPECT_EQ(backend->PresentCount(), 3u);
}

// A chain that cannot be made again leaves none: nothing is acquired or
// shown, every present tries again, and one line tells of it all.
TEST(VulkanBackend, AFailedSwapChainCreationIsTriedAgainAndShowsNothingMeanwhile) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFFFF0000, 0, 0);
  backend->Present(front);
  const std::string before = LogText();
  gpu::VulkanBackend::SwapchainResult = VK_ERROR_INITIALIZATION_FAILED;
  GameWindow(400, 300);
  for (uint32_t frame = 0; frame < 3; ++frame) {
    backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF00FF00, 0, 0);
    backend->Present(front);
    EXPECT_FALSE(backend->HasSwapchain()) << frame;
    EXPECT_FALSE(backend->IsDeviceLost());
  }
  gpu::VulkanBackend::SwapchainResult = VK_SUCCESS;
  EXPECT_EQ(backend->FrameCounter(), 4u) << "the frames are still submitted";
  const Picture shown = Presented(*backend);
  EXPECT_EQ(shown.width, 640u) << "nothing was presented since the failure";
  EXPECT_TRUE(Near(shown.At(320, 240), 0xFFFF0000)) << std::hex << shown.At(320, 240);
  backend->Present(front);
  EXPECT_TRUE(backend->HasSwapchain());
  EXPECT_EQ(backend->SwapchainWidth(), 400u);
  const Picture p = Presented(*backend);
  EXPECT_TRUE(Near(p.At(200, 150), 0xFF00FF00)) << std::hex << p.At(200, 150);
  const std::string log = LogText().substr(before.size());
  EXPECT_EQ(CountOf(log, "vulkan: no swap chain"), 1) << log;
  EXPECT_EQ(CountOf(log, "vulkan: swap chain made after 3 failed attempts"), 1) << log;
}

// A surface query that fails and a window without B8G8R8A8 are failed chain
// creations too: no chain is kept meanwhile, one line tells of the stretch,
// and a lost surface, whichever call finds it, is made again, so that the
// picture comes back.
TEST(VulkanBackend, FailuresBeforeTheChainIsMadeAreCountedAndALostSurfaceIsMadeAgain) {
  struct Case {
    VkResult query;
    bool hideBgra;
    VkResult creation;
    const char* line;
  } cases[] = {
      {VK_ERROR_OUT_OF_HOST_MEMORY, false, VK_SUCCESS,
       "vulkan: no swap chain (vkGetPhysicalDeviceSurfaceCapabilitiesKHR -1)"},
      {VK_ERROR_SURFACE_LOST_KHR, false, VK_SUCCESS,
       "vulkan: no swap chain (vkGetPhysicalDeviceSurfaceCapabilitiesKHR -1000000000)"},
      {VK_SUCCESS, true, VK_SUCCESS, "vulkan: no swap chain (the window can't show BGRA)"},
      {VK_SUCCESS, false, VK_ERROR_SURFACE_LOST_KHR, "vulkan: no swap chain (vkCreateSwapchainKHR -1000000000)"},
  };
  for (const Case& c : cases) {
    auto backend = Start(640, 480);
    const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
    backend->Present(front);
    const std::string before = LogText();
    gpu::VulkanBackend::SurfaceQueryResult = c.query;
    gpu::VulkanBackend::HideBgra = c.hideBgra;
    gpu::VulkanBackend::SwapchainResult = c.creation;
    GameWindow(400, 300);
    for (uint32_t frame = 0; frame < 3; ++frame) {
      backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF00FF00, 0, 0);
      backend->Present(front);
      EXPECT_FALSE(backend->HasSwapchain()) << c.line << " " << frame;
    }
    gpu::VulkanBackend::SurfaceQueryResult = VK_SUCCESS;
    gpu::VulkanBackend::HideBgra = false;
    gpu::VulkanBackend::SwapchainResult = VK_SUCCESS;
    backend->Present(front);
    EXPECT_TRUE(backend->HasSwapchain()) << c.line;
    EXPECT_EQ(backend->SwapchainWidth(), 400u) << c.line;
    const Picture p = Presented(*backend);
    EXPECT_TRUE(Near(p.At(200, 150), 0xFF00FF00)) << c.line << std::hex << " " << p.At(200, 150);
    const std::string log = LogText().substr(before.size());
    EXPECT_EQ(CountOf(log, c.line), 1) << log;
    EXPECT_EQ(CountOf(log, "vulkan: no swap chain"), 1) << log;
    EXPECT_EQ(CountOf(log, "vulkan: swap chain made after 3 failed attempts"), 1) << log;
    EXPECT_EQ(CountOf(log, "vulkan: the window's surface was lost; made again"),
              c.query == VK_ERROR_SURFACE_LOST_KHR || c.creation == VK_ERROR_SURFACE_LOST_KHR ? 3 : 0)
        << log;
    GameWindow(640, 480);
  }
}

// An acquire that finds the chain out of date, or its surface lost, shows
// nothing that frame; the next present makes the chain (on a new surface)
// again and shows the picture.
TEST(VulkanBackend, AnOutOfDateChainOrALostSurfaceIsMadeAgainAtTheNextPresent) {
  for (const bool surfaceLost : {false, true}) {
    auto backend = Start(640, 480);
    const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
    backend->Present(front);
    const std::string before = LogText();
    if (surfaceLost)
      backend->InjectSurfaceLoss();
    else
      backend->InjectOutOfDate();
    backend->Clear(StateFor(front), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
    backend->Present(front);
    EXPECT_EQ(CountOf(LogText().substr(before.size()), "vulkan: swap chain 640x480"), 0) << surfaceLost;
    backend->Present(front);
    const std::string log = LogText().substr(before.size());
    EXPECT_EQ(CountOf(log, "vulkan: swap chain 640x480"), 1) << log;
    EXPECT_EQ(CountOf(log, "vulkan: the window's surface was lost; made again"), surfaceLost ? 1 : 0) << log;
    const Picture p = Presented(*backend);
    EXPECT_TRUE(Near(p.At(320, 240), 0xFF0000FF)) << surfaceLost << std::hex << " " << p.At(320, 240);
    EXPECT_FALSE(backend->IsDeviceLost());
  }
}

// An upload beyond the slot's buffer gets a buffer of its own; beyond the
// shared blocks' request limit its memory is a dedicated block, freed once
// the slot comes round again.
TEST(VulkanBackend, AnUploadOverflowGetsADedicatedBlockFreedWithItsSlot) {
  auto backend = Start(640, 480);
  const gpu::SurfaceRef front = Surface(0x100000, 640, 480);
  backend->Present(front);
  auto dedicated = [&] {
    size_t n = 0;
    for (const auto& block : backend->Allocator().blocks) n += block.memory && block.dedicated;
    return n;
  };
  const size_t before = dedicated();
  const uint64_t mib = 1024 * 1024;
  const gpu::VulkanBackend::UploadSpace inSlot = backend->AllocUpload(60 * mib, 16);
  ASSERT_NE(inSlot.host, nullptr);
  const gpu::VulkanBackend::UploadSpace overflow = backend->AllocUpload(40 * mib, 16);
  ASSERT_NE(overflow.host, nullptr);
  EXPECT_NE(overflow.buffer, inSlot.buffer);
  EXPECT_EQ(overflow.offset, 0u);
  std::memset(overflow.host, 0x5A, 40 * mib);  // the whole range is mapped
  EXPECT_EQ(dedicated(), before + 1);
  for (int i = 0; i < 4; ++i) backend->Present(front);
  backend->WaitIdle();
  EXPECT_EQ(dedicated(), before);
}
