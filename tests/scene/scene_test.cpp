// The installed sample title draws its scene (tests/game/scene.cpp) on the
// Vulkan renderer, lavapipe under Wine with the validation layer on, and its
// frames match the golden pictures in tests/scene/golden within a small
// per-channel tolerance; on the Direct3D 11 renderer (Wine's d3d11, without
// the layer) and the Direct3D 12 renderer (our test d3d12.dll) its frames
// match the same pictures. On a mismatch the actual picture and a difference
// picture are written beside the test for a look.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/tests/temp_folder.h"
#include "tests/scene/png_codec.h"
#include "tests/scene/scene_compare.h"
#include "tests/support/sample_files.h"

using namespace scenetest;

namespace {

class SceneOnVulkan : public ::testing::Test {
 protected:
  void SetUp() override { Prepare("vulkan"); }

  void Prepare(const char* renderer) {
    const std::filesystem::path sample = SampleFolder();
    ASSERT_TRUE(std::filesystem::exists(sample / "assets" / "default.xbe"));
    std::filesystem::create_directories(data_ / "build");
    std::filesystem::create_directories(game_);
    std::filesystem::create_directories(frames_);
    for (const char* name : {"Varnix.dll", "Varnix_built.txt"})
      std::filesystem::copy_file(sample / "build" / name, data_ / "build" / name);
    std::filesystem::copy_file(sample / "assets" / "default.xbe", game_ / "default.xbe");
    std::ofstream(game_ / "scene.txt") << "scene\n";
    // A 640 x 480 window, and shaders compiled before the draw that needs
    // them, so that every frame is whole.
    std::ofstream(data_ / "settings.toml") << "renderer = '" << renderer
                                           << "'\ndisplay_mode = 'windowed'\nwidth = 640\nheight = 480\n"
                                              "async_shaders = false\n";
  }

  DWORD Run(const wchar_t* switches = L"VARNIX_VULKAN_TEST", const wchar_t* frames = L"VARNIX_VULKAN_FRAMES") {
    const DWORD code =
        RunInstalledSample(L"--data \"" + data_.wstring() + L"\" --game \"" + game_.wstring() + L"\"",
                           {{switches, L"readback"}, {frames, frames_.wstring()}, {L"XBE_VERBOSE", L"1"}});
    log_ = ReadFile(data_ / "logs" / "varnix.log");
    return code;
  }

  // The scene on the Direct3D 12 renderer, offscreen on the test d3d12.dll
  // beside the installed sample (Wine's dxgi makes no swap chain on it). The
  // test entry sets WINEDLLOVERRIDES for this process: set here, it would not
  // reach the child's loader.
  DWORD RunOnD3D12() {
    std::ofstream(data_ / "settings.toml")
        << "renderer = 'd3d12'\ndisplay_mode = 'windowed'\nwidth = 640\nheight = 480\nasync_shaders = false\n";
    const DWORD code = RunInstalledSample(
        L"--data \"" + data_.wstring() + L"\" --game \"" + game_.wstring() + L"\"",
        {{L"VARNIX_D3D12_TEST", L"offscreen"},
         {L"VARNIX_D3D12_FRAMES", frames_.wstring()},
         {L"XBE_VERBOSE", L"1"}});
    log_ = ReadFile(data_ / "logs" / "varnix.log");
    return code;
  }

  // Compares frames 1 and 2 with the golden picture, leaving out rows
  // [skipTop, skipBottom).
  void ExpectGoldenFrames(const std::string& label, uint32_t skipTop = 0, uint32_t skipBottom = 0) {
    const std::filesystem::path golden = std::filesystem::path(SCENE_GOLDEN) / "scene.png";
    const std::filesystem::path out = std::filesystem::path(SCENE_OUTPUT);
    for (int frame = 1; frame <= 2; ++frame) {
      Rgba actual;
      ASSERT_TRUE(ReadFrame(frames_ / ("present-" + std::to_string(frame) + ".bgra"), actual)) << frame << "\n" << log_;
      Rgba expected;
      std::string error;
      const std::filesystem::path actualPng = out / (label + "-actual.png");
      const std::filesystem::path differencePng = out / (label + "-difference.png");
      if (!DecodePng(Bytes(golden), expected, error)) {
        WriteBytes(actualPng, EncodePng(actual));
        FAIL() << "no golden picture " << golden << " (" << error << "); the frame is in " << actualPng;
      }
      ASSERT_EQ(actual.width, expected.width) << frame;
      ASSERT_EQ(actual.height, expected.height) << frame;
      Rgba difference;
      const size_t wrong = Compare(expected, actual, difference, skipTop, skipBottom);
      if (wrong != 0) {
        WriteBytes(actualPng, EncodePng(actual));
        WriteBytes(differencePng, EncodePng(difference));
      }
      EXPECT_EQ(wrong, 0u) << "frame " << frame << ": pixels off by more than " << kTolerance << "; see "
                           << actualPng << " and " << differencePng;
    }
  }

  TempFolder temp_{"scene"};
  std::filesystem::path data_ = temp_.path() / "data", game_ = temp_.path() / "game", frames_ = temp_.path() / "frames";
  std::string log_;
};

// The same scene on the Direct3D 11 renderer: Wine's d3d11 on its Vulkan
// renderer (lavapipe under it too), our HLSL compiler beside the program.
class SceneOnD3D11 : public SceneOnVulkan {
 protected:
  void SetUp() override {
    Prepare("d3d11");
    SetEnvironmentVariableW(L"WINE_D3D_CONFIG", L"renderer=vulkan");
  }
  void TearDown() override { SetEnvironmentVariableW(L"WINE_D3D_CONFIG", nullptr); }
};

}  // namespace

TEST_F(SceneOnVulkan, FramesMatchTheGoldenPictures) {
  ASSERT_EQ(Run(), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: scene presented 3 frames"), 1u) << log_;
  EXPECT_EQ(Count(log_, "compile failed"), 0u) << log_;
  EXPECT_EQ(Count(log_, "pipeline creation failed"), 0u) << log_;
  // Every frame draws the same scene; the last one may not reach the window
  // before the game ends, the first two do.
  ExpectGoldenFrames("scene");
}

// The same scene on Direct3D 12. Its points and point sprites need the
// point-sprite geometry shader, which the test HLSL compiler cannot compile:
// those draws are skipped on this renderer, and their rows (the sprites
// around y = 410, up to 32 pixels tall, and the points at y = 430) are left
// out of the comparison.
TEST_F(SceneOnVulkan, FramesOnDirect3D12MatchTheGoldenPicturesButThePoints) {
  ASSERT_EQ(RunOnD3D12(), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: scene presented 3 frames"), 1u) << log_;
  EXPECT_EQ(Count(log_, "D3D12 adapter: "), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: "), 0u) << "no fall-back, no restart\n" << log_;
  EXPECT_EQ(Count(log_, "pipeline creation failed"), 0u) << log_;
  ExpectGoldenFrames("scene-d3d12", 393, 441);
}

TEST_F(SceneOnD3D11, FramesMatchTheVulkanGoldenPicturesButTheSprites) {
  ASSERT_EQ(Run(L"VARNIX_D3D11_TEST", L"VARNIX_D3D11_FRAMES"), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: scene presented 3 frames"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: "), 0u) << "no fall-back, no restart\n" << log_;
  // Only the point-sprite geometry shader, which our test compiler cannot compile.
  EXPECT_EQ(Count(log_, "compile failed"), Count(log_, "d3d11: gs_5_0 compile failed")) << log_;
  EXPECT_EQ(Count(log_, "input layout creation failed"), 0u) << log_;
  // The Direct3D 11 frames against the Vulkan renderer's golden: Wine's d3d11
  // draws on lavapipe too, through shaders that the same generators wrote; the
  // two differ only where the compilers (our vkd3d-based one, glslang) order
  // floating-point work differently, and no pixel differed at all when
  // measured. The golden's own tolerance is kept for that. Without the sprite
  // shader the sprites are single pixels here, so their rows (around y = 410,
  // up to 32 pixels tall) are left out; the single points at y = 430 are the
  // same on both renderers.
  ExpectGoldenFrames("scene-d3d11", 393, 428);
}
