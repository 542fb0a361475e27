/*
 * Checks monitor lookup and SDR white levels against the machine's real DXGI setup, so a
 * successful lookup is only demanded where the first adapter reports an output.
 */
#include "gpu/display_output.h"

#include <gtest/gtest.h>

namespace gpu {
namespace {

TEST(DisplayOutput, UnknownMonitorsAndFallBacks) {
  IDXGIFactory1* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)), S_OK);
  DXGI_OUTPUT_DESC1 description = {};
  const HMONITOR nobody = reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x7fff1234));
  EXPECT_FALSE(FindDisplayOutput(factory, nobody, description));
  // The display the window would be on is found when the system reports outputs.
  const HMONITOR primary = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  IDXGIAdapter1* adapter = nullptr;
  IDXGIOutput* output = nullptr;
  // If no adapter is found, the && skips the second call and output stays null, hence the null
  // checks before the releases.
  const bool hasOutput = factory->EnumAdapters1(0, &adapter) == S_OK && adapter->EnumOutputs(0, &output) == S_OK;
  if (output) output->Release();
  if (adapter) adapter->Release();
  if (hasOutput && primary) {
    // Cleared so that the handle compared below can only come from this second lookup.
    description = {};
    EXPECT_TRUE(FindDisplayOutput(factory, primary, description));
    EXPECT_EQ(description.Monitor, primary);
  }
  factory->Release();

  EXPECT_EQ(SdrWhiteNits(nobody), 200.0f);
  const float white = SdrWhiteNits(primary);  // 200 where the system cannot tell
  EXPECT_GT(white, 0.0f);
  // Each 1000 of level is worth 80 nits, so 2500 gives 2.5 * 80 = 200.
  EXPECT_FLOAT_EQ(SdrWhiteFromLevel(1000), 80.0f);
  EXPECT_FLOAT_EQ(SdrWhiteFromLevel(2500), 200.0f);
}

}  // namespace
}  // namespace gpu
