// The installed sample title run as a player runs it, on the Vulkan renderer
// (lavapipe under Wine) with the validation layer on: its presents reach the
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

// The pictures the renderer logged, in order.
std::vector<Present> PresentsIn(const std::string& log) {
  std::vector<Present> presents;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("vulkan: test switch: present ");
    Present p;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "vulkan: test switch: present %u, %ux%u, middle %X, left edge %X, top edge %X",
                                               &p.number, &p.width, &p.height, &p.middle, &p.left, &p.top) == 6)
      presents.push_back(p);
  }
  return presents;
}

// The colour a clear of `color` (X8R8G8B8) shows through the sample's ramp,
// which inverts every channel (tests/game/d3d.cpp), as the chain's B8G8R8A8
// word without its alpha.
unsigned ThroughRamp(unsigned color) { return ~color & 0x00FFFFFF; }

class SampleOnVulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path sample = SampleFolder();
    ASSERT_TRUE(std::filesystem::exists(sample / "assets" / "default.xbe"))
        << "the sample's default.xbe is written by the native build's xbewriter (VARNIX_HOST_TOOLS)";
    // The installed program with a data folder of the test's own: the
    // prepared library and its stamp fit the installed executable.
    std::filesystem::create_directories(data_ / "build");
    for (const char* name : {"Varnix.dll", "Varnix_built.txt"})
      std::filesystem::copy_file(sample / "build" / name, data_ / "build" / name);
    std::ofstream(data_ / "settings.toml") << "renderer = 'vulkan'\n";
  }

  // Runs the sample to its end with the renderer's test switches; returns
  // its exit code and leaves its log in log_.
  DWORD Run(const wchar_t* switches) {
    const std::wstring program = (SampleFolder() / "Varnix.exe").wstring();
    std::wstring command = L"\"" + program + L"\" --data \"" + data_.wstring() + L"\"";
    SetEnvironmentVariableW(L"VARNIX_VULKAN_TEST", switches);
    SetEnvironmentVariableW(L"XBE_VERBOSE", L"1");  // the sample's own lines
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &process);
    SetEnvironmentVariableW(L"VARNIX_VULKAN_TEST", nullptr);
    SetEnvironmentVariableW(L"XBE_VERBOSE", nullptr);
    if (!started) {
      ADD_FAILURE() << "cannot start Varnix.exe: " << GetLastError();
      return DWORD(-1);
    }
    if (!WaitAnsweringMessageBoxes(process, IDYES, nullptr)) ADD_FAILURE() << "Varnix.exe did not end";
    DWORD code = DWORD(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    log_ = ReadFile(data_ / "logs" / "varnix.log");
    return code;
  }

  TempFolder temp_{"present"};
  std::filesystem::path data_ = temp_.path() / "data";
  std::string log_;
};

TEST_F(SampleOnVulkan, PresentsReachTheWindowInTheClearColoursThroughTheRamp) {
  ASSERT_EQ(Run(L"readback"), 0u) << log_;
  EXPECT_EQ(Count(log_, "sample: presented 3 frames"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: "), 0u) << "no fall-back, no restart\n" << log_;
  // The game ends at once after its last present, which may then not have
  // reached the window: the earlier ones have.
  const std::vector<Present> presents = PresentsIn(log_);
  ASSERT_GE(presents.size(), 1u) << log_;
  ASSERT_LE(presents.size(), 3u) << log_;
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

TEST_F(SampleOnVulkan, ALostDeviceIsReplacedAndTheGameEndsNormally) {
  ASSERT_EQ(Run(L"lose"), 0u) << log_;
  EXPECT_EQ(Count(log_, "vulkan: test switch: this device's first frame fails as a lost device"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: Vulkan lost the GPU"), 1u) << log_;
  EXPECT_EQ(Count(log_, "could not be started again"), 0u) << log_;
  // The fall-back order tries Direct3D 12 first, which starts here (Wine's
  // own d3d12): a second device, made while the game runs on.
  EXPECT_EQ(Count(log_, "vulkan: 640x480 guest"), 1u) << log_;
  EXPECT_EQ(Count(log_, "Renderer: Direct3D 12 in place of Vulkan"), 1u) << log_;
  EXPECT_EQ(Count(log_, "sample: presented 3 frames"), 1u) << log_;
}

}  // namespace
