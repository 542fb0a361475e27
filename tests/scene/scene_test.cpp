// The installed sample title draws its scene (tests/game/scene.cpp) on the
// Vulkan renderer, lavapipe under Wine with the validation layer on, and its
// frames match the golden pictures in tests/scene/golden within a small
// per-channel tolerance; on the Direct3D 11 renderer (Wine's d3d11, without
// the layer) its frames match the same pictures. On a mismatch the actual
// picture and a difference picture are written beside the test for a look.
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
#include "tests/support/sample_files.h"

using namespace scenetest;

namespace {

// Per channel: lavapipe's rounding of interpolated colours and filtering.
constexpr int kTolerance = 6;

std::vector<uint8_t> Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A frame the renderer wrote (width, height, B8G8R8A8 rows) as RGBA, opaque.
bool ReadFrame(const std::filesystem::path& path, Rgba& out) {
  const std::vector<uint8_t> file = Bytes(path);
  if (file.size() < 8) return false;
  std::memcpy(&out.width, file.data(), 4);
  std::memcpy(&out.height, file.data() + 4, 4);
  if (file.size() != 8 + size_t(out.width) * out.height * 4) return false;
  out.bytes.resize(size_t(out.width) * out.height * 4);
  for (size_t i = 0; i < size_t(out.width) * out.height; ++i) {
    out.bytes[4 * i + 0] = file[8 + 4 * i + 2];
    out.bytes[4 * i + 1] = file[8 + 4 * i + 1];
    out.bytes[4 * i + 2] = file[8 + 4 * i + 0];
    out.bytes[4 * i + 3] = 0xFF;
  }
  return true;
}

// The number of pixels off by more than the tolerance; `difference` shows
// them white on a darkened copy of the expected picture.
size_t Compare(const Rgba& expected, const Rgba& actual, Rgba& difference) {
  difference = expected;
  size_t wrong = 0;
  for (size_t i = 0; i < expected.bytes.size(); i += 4) {
    bool off = false;
    for (int k = 0; k < 3; ++k) off |= std::abs(int(expected.bytes[i + k]) - int(actual.bytes[i + k])) > kTolerance;
    for (int k = 0; k < 3; ++k) difference.bytes[i + k] = off ? 0xFF : uint8_t(expected.bytes[i + k] / 4);
    wrong += off;
  }
  return wrong;
}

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

  // Every frame draws the same scene; the last one may not reach the window
  // before the game ends, the first two do. `name` names the pictures written
  // on a mismatch.
  void ExpectFramesMatchTheGolden(const char* name) {
    const std::filesystem::path golden = std::filesystem::path(SCENE_GOLDEN) / "scene.png";
    const std::filesystem::path out = std::filesystem::path(SCENE_OUTPUT);
    const std::string actualName = std::string(name) + "-actual.png", differenceName = std::string(name) + "-difference.png";
    for (int frame = 1; frame <= 2; ++frame) {
      Rgba actual;
      ASSERT_TRUE(ReadFrame(frames_ / ("present-" + std::to_string(frame) + ".bgra"), actual)) << frame << "\n" << log_;
      Rgba expected;
      std::string error;
      if (!DecodePng(Bytes(golden), expected, error)) {
        WriteBytes(out / actualName, EncodePng(actual));
        FAIL() << "no golden picture " << golden << " (" << error << "); the frame is in " << (out / actualName);
      }
      ASSERT_EQ(actual.width, expected.width) << frame;
      ASSERT_EQ(actual.height, expected.height) << frame;
      Rgba difference;
      const size_t wrong = Compare(expected, actual, difference);
      if (wrong != 0) {
        WriteBytes(out / actualName, EncodePng(actual));
        WriteBytes(out / differenceName, EncodePng(difference));
      }
      EXPECT_EQ(wrong, 0u) << "frame " << frame << ": pixels off by more than " << kTolerance << "; see "
                           << (out / actualName) << " and " << (out / differenceName);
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
  ExpectFramesMatchTheGolden("scene");
}

TEST_F(SceneOnD3D11, FramesMatchTheVulkanGoldenPictures) {
  ASSERT_EQ(Run(L"VARNIX_D3D11_TEST", L"VARNIX_D3D11_FRAMES"), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: scene presented 3 frames"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: "), 0u) << "no fall-back, no restart\n" << log_;
  // Only the point-sprite geometry shader, which our test compiler cannot compile.
  EXPECT_EQ(Count(log_, "compile failed"), Count(log_, "d3d11: gs_5_0 compile failed")) << log_;
  EXPECT_EQ(Count(log_, "input layout creation failed"), 0u) << log_;
  // The Direct3D 11 frames against the Vulkan renderer's golden: Wine's d3d11
  // draws on lavapipe too, through shaders that the same generators wrote; the
  // two differ only where the compilers (our vkd3d-based one, glslang) order
  // floating-point work differently. Measured: no pixel differs at all. The
  // golden's own tolerance is kept for that, and no pixel may exceed it (the
  // scene's points are single pixels on both renderers, so the missing sprite
  // shader costs nothing here).
  ExpectFramesMatchTheGolden("scene-d3d11");
}
