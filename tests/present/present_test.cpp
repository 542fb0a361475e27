// The installed sample title run as a player runs it, on the Vulkan renderer
// (lavapipe under Wine) with the validation layer on, and on the Direct3D 11
// renderer: its presents reach the
// game window in the colours its clears and gamma ramp give, and a device
// lost while it runs is replaced without ending the game.
//
// The renderer lives in the child process, so its test switches come
// through the environment (VARNIX_VULKAN_TEST, gpu/vulkan/vulkan_test_switches.cpp):
// the presented picture is copied back and its colours are logged.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/tests/message_boxes.h"
#include "host/tests/temp_folder.h"
#include "tests/support/sample_files.h"

namespace {

struct Present {
  unsigned number = 0, width = 0, height = 0, middle = 0, left = 0, top = 0;
};

// The pictures the renderer ("vulkan", "d3d11") logged, in order.
std::vector<Present> PresentsIn(const std::string& log, const std::string& renderer = "vulkan") {
  std::vector<Present> presents;
  std::istringstream lines(log);
  const std::string prefix = renderer + ": test switch: present ";
  const std::string pattern = prefix + "%u, %ux%u, middle %X, left edge %X, top edge %X";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(prefix);
    Present p;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, pattern.c_str(), &p.number, &p.width, &p.height,
                                               &p.middle, &p.left, &p.top) == 6)
      presents.push_back(p);
  }
  return presents;
}

// The colour a clear of `color` (X8R8G8B8) shows through the sample's ramp,
// which inverts every channel (tests/game/d3d.cpp), as the chain's B8G8R8A8
// word without its alpha.
unsigned ThroughRamp(unsigned color) { return ~color & 0x00FFFFFF; }

// The game ends at once after its last present, which may then not have
// reached the window: the earlier ones have.
void ExpectClearColoursThroughTheRamp(const std::vector<Present>& presents, const std::string& log) {
  ASSERT_GE(presents.size(), 1u) << log;
  ASSERT_LE(presents.size(), 3u) << log;
  for (size_t i = 0; i < presents.size(); ++i) {
    const Present& p = presents[i];
    EXPECT_EQ(p.number, i + 1);
    ASSERT_GT(p.width, 0u);
    ASSERT_GT(p.height, 0u);
    // Frame i clears to X8R8G8B8 0xFF(30 + 30i)6090 (the sample's own
    // colours), which the ramp inverts; each channel within rounding.
    const unsigned expected = ThroughRamp(0xFF006090u | ((0x30u + 0x30u * unsigned(i)) << 16));
    for (unsigned shift : {0u, 8u, 16u})
      EXPECT_NEAR(double((p.middle >> shift) & 0xFF), double((expected >> shift) & 0xFF), 2.0)
          << std::hex << p.middle << " in frame " << i << ", channel at bit " << std::dec << shift;
    // The picture keeps its 4:3 between black bars the ramp does not touch.
    if (p.width * 3 > p.height * 4) {
      EXPECT_EQ(p.left & 0x00FFFFFF, 0u) << std::hex << p.left;
    }
    if (p.width * 3 < p.height * 4) {
      EXPECT_EQ(p.top & 0x00FFFFFF, 0u) << std::hex << p.top;
    }
  }
}

class SampleOnVulkan : public ::testing::Test {
 protected:
  void SetUp() override { Prepare("vulkan"); }

  void Prepare(const char* renderer) {
    const std::filesystem::path sample = SampleFolder();
    ASSERT_TRUE(std::filesystem::exists(sample / "assets" / "default.xbe"))
        << "the sample's default.xbe is written by the native build's xbewriter (VARNIX_HOST_TOOLS)";
    // The installed program with a data folder of the test's own: the
    // prepared library and its stamp fit the installed executable.
    std::filesystem::create_directories(data_ / "build");
    for (const char* name : {"Varnix.dll", "Varnix_built.txt"})
      std::filesystem::copy_file(sample / "build" / name, data_ / "build" / name);
    std::ofstream(data_ / "settings.toml") << "renderer = '" << renderer << "'\n";
  }

  // Runs the sample to its end with the renderer's test switches (in the
  // variable given) and a game folder of its own when given; returns its exit
  // code and leaves its log in log_.
  DWORD Run(const wchar_t* switches, const std::filesystem::path& game = {},
            const wchar_t* switchVariable = L"VARNIX_VULKAN_TEST") {
    std::wstring arguments = L"--data \"" + data_.wstring() + L"\"";
    if (!game.empty()) arguments += L" --game \"" + game.wstring() + L"\"";
    const DWORD code =
        RunInstalledSample(arguments, {{switchVariable, switches}, {L"VARNIX_D3D12_TEST", d3d12Switches_}});
    EXPECT_NE(code, DWORD(-1)) << "Varnix.exe did not start or end";
    log_ = ReadFile(data_ / "logs" / "varnix.log");
    return code;
  }

  // A game folder whose disc asks the sample for the renderer's checks.
  std::filesystem::path SceneGame() {
    const std::filesystem::path game = temp_.path() / "game";
    std::filesystem::create_directories(game);
    std::filesystem::copy_file(SampleFolder() / "assets" / "default.xbe", game / "default.xbe");
    std::ofstream(game / "checks.txt") << "1";
    return game;
  }

  TempFolder temp_{"present"};
  std::filesystem::path data_ = temp_.path() / "data";
  std::string log_;
  std::wstring d3d12Switches_;  // the Direct3D 12 renderer's test switches
};

TEST_F(SampleOnVulkan, PresentsReachTheWindowInTheClearColoursThroughTheRamp) {
  ASSERT_EQ(Run(L"readback"), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: presented 3 frames"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: "), 0u) << "no fall-back, no restart\n" << log_;
  ExpectClearColoursThroughTheRamp(PresentsIn(log_), log_);
}

TEST_F(SampleOnVulkan, ALostDeviceIsReplacedAndTheGameEndsNormally) {
  // Without Direct3D 12 in the fall-back: Wine's own d3d12 draws through
  // Vulkan too (the layer watches every Vulkan user in the process) and
  // breaks the layer's rules in the sample's draws.
  d3d12Switches_ = L"fail";
  ASSERT_EQ(Run(L"lose"), 0u) << log_;
  EXPECT_EQ(Count(log_, "vulkan: test switch: this device's first frame fails as a lost device"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: Vulkan lost the GPU"), 1u) << log_;
  EXPECT_EQ(Count(log_, "could not be started again"), 0u) << log_;
  // The fall-back order tries Direct3D 12 first, which refuses here, then
  // Direct3D 11: a second device, made while the game runs on.
  EXPECT_EQ(Count(log_, "vulkan: 640x480 guest"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: Direct3D 11 in place of Vulkan"), 1u) << log_;
  EXPECT_EQ(Count(log_, "sample: presented 3 frames"), 1u) << log_;
}

// The sample's renderer checks (tests/game/scene_checks.cpp): a masked
// clear that keeps alpha, read back into guest memory as drawn, and a
// visibility test counting a quad drawn over that half of the target with
// colour writes off (its shaders new while async_shaders is on).
void ExpectSceneChecks(const std::string& log) {
  EXPECT_EQ(Count(log, "sample: read-back FFC0D0E0 FF102030, as drawn"), 1u) << log;
  unsigned counted = 0;
  const size_t at = log.find("sample: visibility test counted ");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "sample: visibility test counted %u pixels", &counted), 1);
  // Half of 640 x 480; at a render scale other than 1 the host pixels of the
  // half, scaled back, may differ by a row or column.
  EXPECT_NEAR(double(counted), 153600.0, 153600.0 * 0.01) << log;
  EXPECT_EQ(Count(log, "Renderer: "), 0u) << log;
}

TEST_F(SampleOnVulkan, TheScenesMaskedClearIsReadBackAndAVisibilityTestCountsItsDraw) {
  ASSERT_EQ(Run(L"", SceneGame()), 0u) << log_;
  ExpectSceneChecks(log_);
}

// A device lost at the scene's first frame: the read-back after it copies
// nothing into guest memory, which keeps what the game's processor wrote.
TEST_F(SampleOnVulkan, AReadBackAfterALostDeviceLeavesGuestMemoryAsItWas) {
  // Without Direct3D 12 in the fall-back: Wine's own d3d12 under it uses
  // Vulkan too (the layer watches every Vulkan user in the process) and
  // breaks the layer's rules around the scene's visibility test.
  d3d12Switches_ = L"fail";
  ASSERT_EQ(Run(L"lose", SceneGame()), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: read-back 5A5A5A5A 5A5A5A5A, guest memory as it was"), 1u) << log_;
  // The lost renderer reports the failed read-back, unless the wrapper
  // replaced it first (the new one has nothing drawn to read back).
  const size_t failed = log_.find("could not be read back (the GPU is lost), guest memory is unchanged");
  const size_t replaced = log_.find("Renderer: Vulkan lost the GPU");
  EXPECT_TRUE(failed != std::string::npos || replaced < log_.find("sample: read-back")) << log_;
  // The visibility test queued before the loss is still answered, counted
  // as the whole target, so that a game polling it goes on.
  EXPECT_EQ(Count(log_, "sample: visibility test counted 307200 pixels"), 1u) << log_;
}

// The same sample on the Direct3D 11 renderer (Wine's d3d11 on its Vulkan
// renderer, for a fast device; our HLSL compiler beside the program).
class SampleOnD3D11 : public SampleOnVulkan {
 protected:
  void SetUp() override {
    Prepare("d3d11");
    SetEnvironmentVariableW(L"WINE_D3D_CONFIG", L"renderer=vulkan");
  }
  void TearDown() override { SetEnvironmentVariableW(L"WINE_D3D_CONFIG", nullptr); }
};

TEST_F(SampleOnD3D11, PresentsReachTheWindowInTheClearColoursThroughTheRamp) {
  ASSERT_EQ(Run(L"readback", {}, L"VARNIX_D3D11_TEST"), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: presented 3 frames"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: "), 0u) << "no fall-back, no restart\n" << log_;
  EXPECT_EQ(Count(log_, "d3d11: 640x480 guest"), 1u) << log_;
  ExpectClearColoursThroughTheRamp(PresentsIn(log_, "d3d11"), log_);
}

TEST_F(SampleOnD3D11, TheScenesMaskedClearIsReadBackAndCountedByItsVisibilityTest) {
  ASSERT_EQ(Run(L"", SceneGame(), L"VARNIX_D3D11_TEST"), 0u) << log_;
  ExpectSceneChecks(log_);
}

}  // namespace
