// The installed sample title run as a player runs it, on the Direct3D 12
// renderer (Wine's own d3d12 on lavapipe): it starts without falling back,
// and its frames reach the game window's swap chain. The renderer
// lives in the child process, so its "readback" test switch
// (VARNIX_D3D12_TEST) logs the colours of every presented picture.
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

// The middle colour of each picture the renderer logged, in order.
std::vector<unsigned> MiddlesIn(const std::string& log) {
  std::vector<unsigned> middles;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("d3d12: test switch: present ");
    unsigned number = 0, width = 0, height = 0, middle = 0;
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "d3d12: test switch: present %u, %ux%u, middle %X", &number, &width, &height,
                    &middle) == 4 &&
        width > 0 && height > 0)
      middles.push_back(middle);
  }
  return middles;
}

TEST(SampleOnD3D12, StartsWithoutFallingBackAndPresentsItsClearedFrames) {
  const std::filesystem::path sample = SampleFolder();
  ASSERT_TRUE(std::filesystem::exists(sample / "assets" / "default.xbe"))
      << "the sample's default.xbe is written by the native build's xbewriter (VARNIX_HOST_TOOLS)";
  TempFolder temp("present-d3d12");
  const std::filesystem::path data = temp.path() / "data";
  std::filesystem::create_directories(data / "build");
  for (const char* name : {"Varnix.dll", "Varnix_built.txt"})
    std::filesystem::copy_file(sample / "build" / name, data / "build" / name);
  std::ofstream(data / "settings.toml") << "renderer = 'd3d12'\n";

  const std::wstring program = (sample / "Varnix.exe").wstring();
  std::wstring command = L"\"" + program + L"\" --data \"" + data.wstring() + L"\"";
  SetEnvironmentVariableW(L"VARNIX_D3D12_TEST", L"readback");
  SetEnvironmentVariableW(L"XBE_VERBOSE", L"1");
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(L"VARNIX_D3D12_TEST", nullptr);
  SetEnvironmentVariableW(L"XBE_VERBOSE", nullptr);
  ASSERT_TRUE(started) << GetLastError();
  EXPECT_TRUE(WaitAnsweringMessageBoxes(process, IDYES, nullptr)) << "Varnix.exe did not end";
  DWORD code = DWORD(-1);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const std::string log = ReadFile(data / "logs" / "varnix.log");

  EXPECT_EQ(code, 0u) << log;
  EXPECT_EQ(Count(log, "D3D12 adapter: "), 1u) << log;
  EXPECT_EQ(Count(log, "Renderer: "), 0u) << "no fall-back, no restart\n" << log;
  EXPECT_EQ(Count(log, "sample: presented 3 frames"), 1u) << log;
  // The game ends at once after its last present, so at least the first
  // ones were read back, opaque. The picture is scaled into the window by a
  // sampled pass, which Wine's own d3d12 cannot feed (it reads descriptor
  // tables as zero): the colours of frame i, X8R8G8B8 0xFF(30 + 30i)6090, are
  // checked where the renderer's passes run (gpu_d3d12_library_Output_tests).
  const std::vector<unsigned> middles = MiddlesIn(log);
  ASSERT_GE(middles.size(), 1u) << log;
  ASSERT_LE(middles.size(), 3u) << log;
  for (unsigned middle : middles) EXPECT_EQ(middle >> 24, 0xFFu) << std::hex << middle;
}

}  // namespace
