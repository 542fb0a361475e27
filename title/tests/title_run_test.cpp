// The installed sample title run as a player runs it, from a game folder that
// holds its own GUI data file and an intro video: the intro skip, an input
// script driving pad 0, the options pages in the menus, an option changed
// through the game's registry reaching settings.toml, and the profiler's
// stack dump when asked for.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tests/temp_folder.h"
#include "tests/sample/gui_data_writer.h"
#include "tests/sample/sample_menus.h"
#include "tests/support/sample_files.h"

namespace {

namespace fs = std::filesystem;

class TitleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sample = SampleFolder();
    ASSERT_TRUE(fs::exists(sample / "assets" / "default.xbe"))
        << "the sample's default.xbe is written by the native build's xbewriter (VARNIX_HOST_TOOLS)";
    fs::create_directories(data_ / "build");
    for (const char* name : {"Varnix.dll", "Varnix_built.txt"})
      fs::copy_file(sample / "build" / name, data_ / "build" / name);
    fs::create_directories(game_ / "Content" / "GUI");
    fs::create_directories(game_ / "Content" / "Videos");
    fs::copy_file(sample / "assets" / "default.xbe", game_ / "default.xbe");
    const std::vector<uint8_t> menus = MakeGuiDataFile(SampleMenus);
    std::ofstream(game_ / "Content" / "GUI" / "CubeWnd.xcr", std::ios::binary)
        .write(reinterpret_cast<const char*>(menus.data()), std::streamsize(menus.size()));
    std::ofstream(game_ / "Content" / "Videos" / "qmt.xmv", std::ios::binary) << "XMV video";
  }

  // Runs the sample with `variables` set for it; returns its exit code and
  // leaves its log in log_.
  DWORD Run(std::initializer_list<std::pair<const wchar_t*, std::wstring>> variables) {
    const DWORD code = RunInstalledSample(
        L"--data \"" + data_.wstring() + L"\" --game \"" + game_.wstring() + L"\"", variables);
    EXPECT_NE(code, DWORD(-1)) << "Varnix.exe did not start or end";
    log_ = ReadFile(data_ / "logs" / "varnix.log");
    return code;
  }

  TempFolder temp_{"title-run"};
  fs::path data_ = temp_.path() / "data";
  fs::path game_ = temp_.path() / "game";
  std::string log_;
};

TEST_F(TitleRun, TheIntroIsSkippedAScriptDrivesThePadAndTheMenusGainTheOptionsPages) {
  const fs::path script = temp_.path() / "script.txt";
  std::ofstream(script) << "# B held for the first minute\n0 60 B\n";
  fs::create_directories(data_ / "logs");
  std::ofstream(data_ / "logs" / "dump_stacks") << "";
  ASSERT_EQ(Run({{L"VARNIX_INPUT_SCRIPT", script.wstring()}, {L"VARNIX_PROFILE", L"1"}}), 0u) << log_;

  EXPECT_EQ(Count(log_, "] input script: 1 steps from " + script.string() + "\r\n"), 1u) << log_;
  EXPECT_EQ(Count(log_, "] DbgPrint: sample: controllers in ports 1\r\n"), 1u) << "pad 0 is always there" << log_;
  EXPECT_EQ(Count(log_, ", A 0 B 255 X 0 Y 0, "), 1u) << "the script holds B" << log_;
  EXPECT_EQ(Count(log_, "] DbgPrint: sample: after the intro video opened START was held a while, then let go\r\n"),
            1u)
      << log_;

  EXPECT_EQ(Count(log_, "] xalt menu: Options page added ("), 1u) << log_;
  for (const char* page : {"options_main", "options_game", "options_xalt", "options_xalt2"})
    EXPECT_EQ(Count(log_, std::string("] DbgPrint: sample: menu page ") + page + "\r\n"), 1u) << page << log_;

  EXPECT_EQ(Count(log_, "] DbgPrint: sample: options registry holds 11 keys\r\n"), 1u) << log_;
  EXPECT_EQ(Count(log_, "] xalt menu: XALT_FOV = 10\r\n"), 1u) << log_;
  EXPECT_EQ(Count(log_, "] DbgPrint: sample: field of view option now 10\r\n"), 1u) << log_;
  EXPECT_NE(ReadFile(data_ / "settings.toml").find("fov = 120"), std::string::npos) << ReadFile(data_ / "settings.toml");

  // The profiler takes the request at once; the stacks' symbols take
  // seconds to load under Wine, so the dump's lines may come after the game
  // has ended (title_program_tests waits for them).
  EXPECT_FALSE(fs::exists(data_ / "logs" / "dump_stacks")) << "the request is used up";
}

TEST_F(TitleRun, WithoutSkippingTheIntroPlaysAndNoProfilerRuns) {
  std::ofstream(data_ / "settings.toml") << "skip_intro = false\n";
  ASSERT_EQ(Run({}), 0u) << log_;
  EXPECT_EQ(Count(log_, "] DbgPrint: sample: after the intro video opened START was never held\r\n"), 1u) << log_;
  EXPECT_EQ(Count(log_, "input script:"), 0u) << log_;
  EXPECT_EQ(Count(log_, "profile:"), 0u) << log_;
  EXPECT_EQ(Count(log_, "stack:"), 0u) << log_;
}

}  // namespace
