// The Direct3D 12 renderer's output side under Wine: the final image in the
// output rectangle, FSR 1's passes against the CPU reference, the HDR10
// output pass against its maths, the swap chain following the window and
// the HDR wish, the render scale an upscaler asks for, the statistics'
// hitch line, the context slots through a test extension object, and XeSS
// through the stand-in library (each library case in a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "gpu/d3d12/fsr1.h"
#include "gpu/d3d12/tests/output_fixture.h"
#include "gpu/d3d12/output_rules.h"
#include "gpu/graphics_settings.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/draw_constants.h"
#include "gpu/vulkan/display_values.h"
#include "host/display_modes.h"
#include "host/thread_dump.h"
#include "host/window_state.h"

namespace {

using namespace gpu::test::output;

uint8_t Channel(uint32_t pixel, int shift) { return uint8_t(pixel >> shift); }

// A 16 x 12 front target: dark left half, bright right half, a mid-grey
// square in the middle; cleared through rectangles.
gpu::d3d12::FsrImage PaintPattern(D3D12Backend& backend, const gpu::SurfaceRef& front) {
  struct Area {
    gpu::Rect rect;
    uint32_t colour;
  } areas[] = {{{0, 0, 8, 12}, 0xFF202020u}, {{8, 0, 16, 12}, 0xFFE0D0C0u}, {{6, 4, 10, 8}, 0xFF808080u}};
  gpu::d3d12::FsrImage image;
  image.width = 16;
  image.height = 12;
  image.rgba.resize(16 * 12 * 4);
  for (const Area& a : areas) {
    backend.Clear(StateFor(front), 1, &a.rect, ColourFlags, a.colour, 0, 0);
    for (int32_t y = a.rect.y1; y < a.rect.y2; ++y)
      for (int32_t x = a.rect.x1; x < a.rect.x2; ++x)
        for (int c = 0; c < 4; ++c)
          image.rgba[(size_t(y) * 16 + x) * 4 + c] = float(Channel(a.colour, c == 3 ? 24 : 16 - 8 * c)) / 255.0f;
  }
  return image;
}

bool Presented(D3D12Backend& backend, std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height) {
  return backend.PresentedPixels(pixels, width, height) && width && height;
}

}  // namespace

TEST(D3D12Output, ThePictureIsScaledIntoTheOutputRectangle) {
  if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
  Settings settings;
  Surfaces s;
  auto backend = Start(160, 90);
  const gpu::SurfaceRef front = s.Make(0x1000, 32, 24);
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF3060C0u, 0, 0);
  backend->Present(front);
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(Presented(*backend, pixels, width, height));
  ASSERT_EQ(width, 160u);
  ASSERT_EQ(height, 90u);
  const gpu::d3d12::OutputRect r = gpu::d3d12::ComputeOutputRect(160, 90, IsWidescreen());
  EXPECT_EQ(pixels[45 * 160 + 80] & 0xFFFFFF, 0x3060C0u);
  EXPECT_EQ(pixels[45 * 160 + uint32_t(r.x) + 1] & 0xFFFFFF, 0x3060C0u);
  if (r.x >= 2) {
    EXPECT_EQ(pixels[45 * 160 + uint32_t(r.x) - 2] & 0xFFFFFF, 0u);  // the bars stay black
  }
  EXPECT_EQ(backend->Output().lastPath, 0u);
}

// The picture goes through the game's gamma ramp; a ramp never set reads as
// the identity, and a new ramp is taken at the next present.
TEST(D3D12Output, ThePictureGoesThroughTheGammaRamp) {
  if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
  Settings settings;
  Surfaces s;
  auto backend = Start(64, 48);
  const gpu::SurfaceRef front = s.Make(0x1000, 32, 24);
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  const struct {
    bool inverted;
    uint32_t shown;
  } cases[] = {{false, 0x3060C0u}, {true, 0xCF9F3Fu}, {false, 0x3060C0u}};
  for (const auto& c : cases) {
    uint8_t ramp[768];
    for (uint32_t i = 0; i < 768; ++i) ramp[i] = uint8_t(c.inverted ? 255 - (i & 255) : (i & 255));
    backend->SetGammaRamp(ramp);
    backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF3060C0u, 0, 0);
    backend->Present(front);
    ASSERT_TRUE(Presented(*backend, pixels, width, height));
    EXPECT_EQ(pixels[size_t(height / 2) * width + width / 2] & 0xFFFFFF, c.shown) << c.inverted;
  }
}

TEST(D3D12Output, AZeroSizedWindowIsOneByOne) {
  Settings settings;
  Surfaces s;
  const std::string before = LogText();
  auto backend = Start(0, 0);
  backend->Present(s.Make(0x1000, 8, 8));
  EXPECT_EQ(backend->WindowWidth(), 1u);
  EXPECT_EQ(backend->WindowHeight(), 1u);
  EXPECT_NE(LogText().substr(before.size()).find("d3d12: swap chain 1x1, SDR"), std::string::npos);
}

TEST(D3D12Output, FsrPassesMatchTheCpuReference) {
  if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
  Settings settings;
  Surfaces s;
  auto backend = Start(32, 24);
  const gpu::SurfaceRef front = s.Make(0x1000, 16, 12);
  gpu::d3d12::FsrImage input = PaintPattern(*backend, front);
  gpu::UpscalerMode = 1;
  backend->Present(front);
  EXPECT_EQ(backend->Output().lastPath, 1u);
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(Presented(*backend, pixels, width, height));
  ASSERT_EQ(width, 32u);
  // EASU's result is kept in an 8-bit target before RCAS reads it.
  gpu::d3d12::FsrImage up = gpu::d3d12::FsrEasu(input, 32, 24);
  for (float& v : up.rgba) v = std::round(v * 255.0f) / 255.0f;
  const gpu::d3d12::FsrImage expected = gpu::d3d12::FsrRcas(up, 1.0f);
  uint32_t worst = 0;
  for (uint32_t y = 0; y < 24; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const uint32_t got = pixels[y * 32 + x];
      for (int c = 0; c < 3; ++c) {
        const int want = int(std::lround(expected.rgba[(size_t(y) * 32 + x) * 4 + c] * 255.0f));
        const int have = Channel(got, 16 - 8 * c);
        worst = std::max<uint32_t>(worst, uint32_t(std::abs(want - have)));
      }
    }
  }
  EXPECT_LE(worst, 2u);
  // The front buffer as tall as the output: plain scaling.
  auto same = Start(16, 12);
  const gpu::SurfaceRef other = s.Make(0x2000, 16, 12);
  same->Clear(StateFor(other), 0, nullptr, ColourFlags, 0xFF102030u, 0, 0);
  same->Present(other);
  EXPECT_EQ(same->Output().lastPath, 0u);
}

namespace {

// The HDR pass's maths for one opaque frame pixel under a clear panel.
std::array<double, 3> HdrReference(uint32_t colour, double white, double peak) {
  double f[3];
  for (int c = 0; c < 3; ++c) f[c] = std::pow(Channel(colour, 16 - 8 * c) / 255.0, 2.2);
  const double luma = 0.2126 * f[0] + 0.7152 * f[1] + 0.0722 * f[2];
  const double v = std::min(1.0, 0.5 * (luma + std::max({f[0], f[1], f[2]})));
  const double lift = 1 + (peak / white - 1) * v * v * v * v;
  const double m[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
  std::array<double, 3> out;
  for (int r = 0; r < 3; ++r) {
    const double wide = (m[r][0] * f[0] + m[r][1] * f[1] + m[r][2] * f[2]) * lift;
    const double y = std::pow(std::min(1.0, std::max(0.0, wide * white / 10000.0)), 0.1593017578125);
    out[r] = std::pow((0.8359375 + 18.8515625 * y) / (1 + 18.6875 * y), 78.84375);
  }
  return out;
}

}  // namespace

TEST(D3D12Output, HdrOutputMatchesItsMathsOnAnHdrDisplay) {
  if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
  Settings settings;
  Surfaces s;
  const std::string before = LogText();
  auto backend = Start(64, 48);
  backend->SetDisplayAnswer({true, 240.0f, 1000.0f});
  gpu::vulkan::DisplayPeakNits.store(1000.0f);
  gpu::HdrEnabled = true;
  gpu::HdrBrightness = 400;
  const gpu::SurfaceRef front = s.Make(0x1000, 64, 48);
  for (uint32_t colour : {0xFFC08040u, 0xFFFFFFFFu, 0xFF000000u}) {
    backend->Clear(StateFor(front), 0, nullptr, ColourFlags, colour, 0, 0);
    backend->Present(front);
    ASSERT_TRUE(backend->Output().hdr10);
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(Presented(*backend, pixels, width, height));
    const uint32_t word = pixels[24 * 64 + 32];
    const std::array<double, 3> want = HdrReference(colour, 400, 1000);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(((word >> (10 * c)) & 1023) / 1023.0, want[c], 1.5 / 1023) << c;
  }
  EXPECT_NE(LogText().substr(before.size()).find("d3d12: swap chain 64x48, HDR10"), std::string::npos);
  // HDR off again: the chain goes back to SDR. On an SDR display the wish
  // never asks for HDR.
  gpu::HdrEnabled = false;
  backend->Present(front);
  EXPECT_FALSE(backend->Output().hdr10);
  backend->SetDisplayAnswer({false, 240.0f, 0.0f});
  gpu::HdrEnabled = true;
  backend->Present(front);
  EXPECT_FALSE(backend->Output().hdrWanted);
}

TEST(D3D12Output, TheRenderScaleFollowsTheUpscalerAndRebuildsTheTargets) {
  Settings settings;
  Surfaces s;
  auto backend = Start(1280, 960);
  const gpu::SurfaceRef front = s.Make(0x1000, 640, 480);
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF000000u, 0, 0);
  backend->Present(front);
  EXPECT_FLOAT_EQ(backend->RenderScale(), 1.0f);  // no upscaler: the pinned scale
  EXPECT_EQ(backend->TargetCount(), 1u);
  gpu::UpscalerMode = 1;
  gpu::UpscalePreset = 0;  // Performance: 2 / 2
  backend->Present(front);
  EXPECT_FLOAT_EQ(backend->RenderScale(), 1.0f);
  gpu::UpscalePreset = 2;  // Quality: 2 / 1.5
  backend->Present(front);
  EXPECT_NEAR(backend->RenderScale(), 2.0f / 1.5f, 1e-5);
  EXPECT_EQ(backend->TargetCount(), 1u);  // made again at the new scale, keeping its pixels
  const auto* record = backend->EnsureTarget(front, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->hostWidth, 853u);
  gpu::UpscalerMode = 0;
  backend->Present(front);
  EXPECT_FLOAT_EQ(backend->RenderScale(), 1.0f);
}

TEST(D3D12Output, ALongFrameWritesAHitchLine) {
  Settings settings;
  Surfaces s;
  auto backend = Start(64, 48);
  const gpu::SurfaceRef front = s.Make(0x1000, 8, 8);
  const std::string before = LogText();
  backend->Present(front);
  backend->Present(front);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  backend->Present(front);
  const std::string log = LogText().substr(before.size());
  EXPECT_NE(log.find("hitch: frame 2 took "), std::string::npos) << log;
}

TEST(D3D12Output, ACaptureSpansOneFrameAndDumpsTheFinalAndUpscaledImages) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the dumps read back sampled passes";
  Settings settings;
  Surfaces s;
  const std::filesystem::path captures = Folder().path() / "captures";
  const std::string variable = "XBE_CAPTURE_DIR=" + captures.string();
  _putenv(variable.c_str());
  auto backend = Start(64, 48);
  const gpu::SurfaceRef front = s.Make(0x1000, 16, 12);
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF506070u, 0, 0);
  gpu::UpscalerMode = 1;
  FrameCaptureRequested = true;
  const std::string before = LogText();
  backend->Present(front);  // opens the capture
  EXPECT_FALSE(FrameCaptureRequested.load());
  ASSERT_NE(backend->Capture().file, nullptr);
  // The frame's drawing (targets come back at the scale FSR 1 asked for).
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF506070u, 0, 0);
  backend->Present(front);  // closes it, then dumps this frame's FSR 1 output
  EXPECT_EQ(backend->Capture().file, nullptr);
  const std::filesystem::path folder = backend->Capture().folder;
  EXPECT_EQ(folder.parent_path(), std::filesystem::weakly_canonical(captures));
  EXPECT_TRUE(std::filesystem::exists(folder / "final.bmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / "fsr_out.bmp"));
  // The frame's clear reached the capture that Present opened.
  std::ifstream lines(folder / "frame.txt");
  const std::string frame((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_NE(frame.find("clear rt "), std::string::npos) << frame;
  EXPECT_NE(LogText().substr(before.size()).find("d3d12: frame captured to "), std::string::npos);
  backend->Present(front);  // nothing more is dumped
  EXPECT_FALSE(backend->Output().dumpUpscaler);
}

// A captured frame that is scaled plainly takes its upscaler dump with it:
// a later upscaled frame writes nothing into the closed capture's folder.
TEST(D3D12Output, ACapturedFrameWithoutAnUpscalerLeavesNoDumpForALaterOne) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the dumps read back sampled passes";
  Settings settings;
  Surfaces s;
  auto backend = Start(64, 48);
  const gpu::SurfaceRef front = s.Make(0x1000, 16, 12);
  const std::filesystem::path folder = Folder().path() / "plain-capture";
  ASSERT_TRUE(gpu::OpenCapture(backend->Capture(), folder));
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF506070u, 0, 0);
  backend->Present(front);  // closes the capture, at the plain scale
  EXPECT_EQ(backend->Output().lastPath, 0u);
  EXPECT_TRUE(std::filesystem::exists(folder / "final.bmp"));
  EXPECT_FALSE(backend->Output().dumpUpscaler);
  gpu::UpscalerMode = 1;
  backend->Present(front);
  EXPECT_EQ(backend->Output().lastPath, 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "fsr_out.bmp"));
}

// With HDR10 output the closing Present also dumps the HDR pass's frame,
// panel and result.
TEST(D3D12Output, ACaptureOnAnHdrDisplayDumpsTheHdrOutput) {
  if (!OnTestLibrary()) GTEST_SKIP() << "the dumps read back sampled passes";
  Settings settings;
  Surfaces s;
  auto backend = Start(64, 48);
  backend->SetDisplayAnswer({true, 240.0f, 1000.0f});
  gpu::HdrEnabled = true;
  const gpu::SurfaceRef front = s.Make(0x1000, 64, 48);
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFFC08040u, 0, 0);
  backend->Present(front);
  ASSERT_TRUE(backend->Output().hdr10);
  const std::filesystem::path folder = Folder().path() / "hdr-capture";
  ASSERT_TRUE(gpu::OpenCapture(backend->Capture(), folder));
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFFC08040u, 0, 0);
  backend->Present(front);
  for (const char* name : {"final.bmp", "hdr_frame.bmp", "hdr_panel.bmp", "hdr_out.bmp"})
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  // The result holds the HDR pass's picture, not a black image.
  std::ifstream in(folder / "hdr_out.bmp", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 54u + 64 * 48 * 4);
  uint32_t middle = 0;
  std::memcpy(&middle, bytes.data() + 54 + (24 * 64 + 32) * 4, 4);
  EXPECT_NE(middle & 0xFFFFFF, 0u) << std::hex << middle;
}

// An upscaler pass that does not draw leaves this frame to the plain scale
// (target B still holds an older picture), with a counted line.
TEST(D3D12Output, AnUpscalerPassThatDoesNotDrawFallsBackToThePlainScale) {
  if (!OnTestLibrary()) GTEST_SKIP() << "Wine 8's own d3d12 cannot bind texture descriptor tables";
  Settings settings;
  Surfaces s;
  auto backend = Start(32, 24);
  const gpu::SurfaceRef front = s.Make(0x1000, 16, 12);
  gpu::UpscalerMode = 1;
  auto middle = [&] {
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    return Presented(*backend, pixels, width, height) ? pixels[size_t(height / 2) * width + width / 2] : 0u;
  };
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFFFF0000u, 0, 0);
  backend->Present(front);
  ASSERT_EQ(backend->Output().lastPath, 1u);
  auto similar = [](uint32_t a, uint32_t b) {
    for (int shift = 0; shift < 32; shift += 8)
      if (std::abs(int(Channel(a, shift)) - int(Channel(b, shift))) > 3) return false;
    return true;
  };
  EXPECT_TRUE(similar(middle(), 0xFFFF0000u)) << std::hex << middle();
  const std::string before = LogText();
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF00FF00u, 0, 0);
  D3D12Backend::RefuseUploads = 1;  // the first pass's constants
  backend->Present(front);
  D3D12Backend::RefuseUploads = 0;
  EXPECT_EQ(backend->Output().lastPath, 0u);
  EXPECT_TRUE(similar(middle(), 0xFF00FF00u)) << std::hex << middle();
  EXPECT_EQ(Count(LogText().substr(before.size()), "d3d12: the FSR 1 pass did not draw; the frame is scaled plainly"),
            1u);
  backend->Present(front);
  EXPECT_EQ(backend->Output().lastPath, 1u);
  EXPECT_TRUE(similar(middle(), 0xFF00FF00u)) << std::hex << middle();
}

namespace {

// Records the renderer's calls into an extension object.
struct TestExtension : gpu::ContextExtensionObject {
  gpu::Context* context = nullptr;
  uint32_t attached = 0, asked = 0, scaled = 0;
  bool rebuild = false;
  bool TargetsChanged() override {
    ++asked;
    return rebuild;
  }
  void Attach(gpu::Context* c) override {
    context = c;
    ++attached;
  }
  void ScaledTarget(gpu::Context* c, gpu::TargetRecord&) override { ++scaled; }
};

const char* ColourPass =
    "cbuffer P : register(b1) { float4 p0; float4 p1; };\n"
    "float4 vs(uint id : SV_VertexID) : SV_Position {\n"
    "  float2 t = float2((id << 1) & 2, id & 2);\n"
    "  return float4(t * float2(2, -2) + float2(-1, 1), 0, 1);\n"
    "}\n"
    "float4 fill(float4 pos : SV_Position) : SV_Target { return p0; }\n";

}  // namespace

TEST(D3D12Output, ContextSlotsThroughATestExtension) {
  Settings settings;
  Surfaces s;
  TestExtension extension;
  gpu::ContextExtension = &extension;
  auto backend = Start(64, 48);
  ASSERT_EQ(extension.attached, 1u);
  EXPECT_EQ(extension.asked, 1u);
  gpu::Context* c = extension.context;
  ASSERT_EQ(c, static_cast<gpu::Context*>(backend.get()));
  EXPECT_EQ(c->Device(), backend->Device());
  EXPECT_NE(c->CommandList(), nullptr);

  const gpu::SurfaceRef front = s.Make(0x1000, 32, 32);
  backend->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF000000u, 0, 0);
  D3D12Backend::TargetRecord* target = backend->FindTarget(front, false);
  ASSERT_NE(target, nullptr);
  // Transition: a new state is recorded and tracked; the same one is not.
  uint32_t tracked = target->state;
  c->Transition(target->resource.Get(), &tracked, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(tracked, uint32_t(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE));
  c->Transition(target->resource.Get(), &tracked, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  c->Transition(target->resource.Get(), &tracked, D3D12_RESOURCE_STATE_RENDER_TARGET);
  target->state = tracked;
  EXPECT_EQ(c->CpuDescriptor(*target).ptr, backend->RenderTargetView(target->viewIndex).ptr);
  // CopyTarget twice: the same copy, copied again.
  ID3D12Resource* copy = c->CopyTarget(*target);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(c->CopyTarget(*target), copy);
  // DeferRelease empties the caller's pointer.
  gpu::ComRef<IUnknown> object;
  target->resource.As(&object);
  c->DeferRelease(object);
  EXPECT_EQ(object, nullptr);
  backend->SetBoundTargets(target, nullptr);
  c->ResetBindings();
  EXPECT_EQ(backend->BoundColour(), nullptr);
  // A full-screen pass with the context's eight constants.
  const float red[8] = {1, 0, 0, 1, 0, 0, 0, 0};
  ID3D12Resource* const none[3] = {nullptr, nullptr, nullptr};
  const int32_t formats[3] = {87, 87, 87};
  EXPECT_TRUE(c->FullscreenPass(ColourPass, "fill", 87, c->CpuDescriptor(*target), 32, 32, none, formats, red, -1.0f));
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(backend->ReadTargetPixels(*target, pixels));
  EXPECT_EQ(pixels[16 * 32 + 16], 0xFFFF0000u);
  EXPECT_FALSE(c->FullscreenPass("not hlsl", "fill", 87, c->CpuDescriptor(*target), 32, 32, none, formats, red, -1.0f));
  // Outside a capture nothing is dumped.
  c->DumpTexture(*target, "outside", 1.0f);
  EXPECT_FALSE(std::filesystem::exists(Folder().path() / "outside.bmp"));

  // The front buffer with a colour scale goes to the extension's slot 13;
  // the guest size stays what Init was given, whatever the window.
  target->colourScale = 2.0f;
  backend->SetWindowSize(100, 50);
  backend->Present(front);
  EXPECT_EQ(extension.scaled, 1u);
  uint32_t width = 0, height = 0;
  c->GuestSize(&width, &height);
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 480u);
  EXPECT_EQ(c->FrameNumber(), 1u);
  EXPECT_FLOAT_EQ(c->RenderScale(), 1.0f);
  // The extension asks for a rebuild: every target goes, and it is told again.
  extension.rebuild = true;
  backend->Present(front);
  EXPECT_EQ(backend->TargetCount(), 0u);
  EXPECT_EQ(extension.attached, 2u);
  EXPECT_EQ(c->FrameNumber(), 2u);
}

// On Wine's own d3d12, with a window: the swap chain follows the window's
// size (0 x 0 becomes 1 x 1) and tries HDR10 when an HDR display is reported.
TEST(D3D12Output, TheSwapChainFollowsTheWindowAndTheHdrWish) {
  if (OnTestLibrary()) GTEST_SKIP() << "Wine 8's dxgi cannot make a swap chain on the test d3d12.dll";
  Settings settings;
  OpenTestLog();
  static HWND window = [] {
    WNDCLASSW type = {};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VarnixD3D12OutputTest";
    RegisterClassW(&type);
    HWND w = CreateWindowExW(0, type.lpszClassName, L"D3D12 output test", WS_POPUP | WS_VISIBLE, 0, 0, 320, 240,
                             nullptr, nullptr, type.hInstance, nullptr);
    MainWindowHandle = w;
    return w;
  }();
  ASSERT_NE(window, nullptr);
  Surfaces s;
  auto backend = std::make_unique<D3D12Backend>();
  backend->SetShaderCacheFolder(Folder().path() / "cache-chain");
  ASSERT_TRUE(backend->Init(640, 480));
  const gpu::SurfaceRef front = s.Make(0x1000, 64, 64);
  std::string before = LogText();
  backend->Present(front);
  EXPECT_NE(LogText().substr(before.size()).find("d3d12: swap chain 320x240, SDR"), std::string::npos);
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOZORDER);
  before = LogText();
  backend->Present(front);
  EXPECT_NE(LogText().substr(before.size()).find("d3d12: swap chain 1x1, SDR"), std::string::npos);
  SetWindowPos(window, nullptr, 0, 0, 320, 240, SWP_NOMOVE | SWP_NOZORDER);
  backend->SetDisplayAnswer({true, 240.0f, 1000.0f});
  gpu::HdrEnabled = true;
  before = LogText();
  backend->Present(front);
  const std::string log = LogText().substr(before.size());
  const bool hdr = log.find("d3d12: swap chain 320x240, HDR10") != std::string::npos;
  const bool refused = log.find("d3d12: no HDR10 swap chain, staying with SDR") != std::string::npos &&
                       log.find("d3d12: swap chain 320x240, SDR") != std::string::npos;
  EXPECT_TRUE(hdr != refused) << log;
  EXPECT_EQ(backend->Output().hdr10, hdr);
  backend->Present(front);  // and it keeps running either way
}
