// A renderer makes a surface or swap chain only for a game window that still
// stands: under Wine, one made for a destroyed window faults inside the
// system's graphics library.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "gpu/window_target.h"
#include "tests/support/log_text.h"

namespace {

HWND MakeWindow() {
  return CreateWindowExW(0, L"STATIC", L"game", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

TEST(WindowTarget, OnlyAWindowThatStandsTakesASwapChain) {
  const HWND standing = MakeWindow(), destroyed = MakeWindow();
  ASSERT_TRUE(standing && destroyed);
  ASSERT_TRUE(DestroyWindow(destroyed));
  const size_t before = LogText().size();
  EXPECT_TRUE(gpu::WindowTakesSwapChain(standing, "d3d11"));
  EXPECT_FALSE(gpu::WindowTakesSwapChain(destroyed, "d3d12"));
  EXPECT_FALSE(gpu::WindowTakesSwapChain(nullptr, "vulkan"));
  const std::string log = LogText().substr(before);
  EXPECT_EQ(Count(log, "no swap chain or surface"), 2u) << log;
  EXPECT_EQ(Count(log, "] error: d3d12: no swap chain or surface: the game window is gone"), 1u) << log;
  EXPECT_EQ(Count(log, "] error: vulkan: no swap chain or surface: the game window is gone"), 1u) << log;
  DestroyWindow(standing);
}

}  // namespace
