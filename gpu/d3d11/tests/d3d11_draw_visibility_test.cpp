// Visibility reports of a known draw on the Direct3D 11 renderer under Wine:
// a quad over a quarter of the 640 x 480 target, counted at render scales 1
// and 2, reported as a quarter of the guest pixels either way.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/d3d11/d3d11_backend.h"
#include "gpu/d3d11/tests/draw_fixture.h"
#include "gpu/vulkan/tests/vulkan_harness.h"
#include "gpu/graphics_settings.h"
#include "host/settings.h"
#include "kernel/memory.h"

using namespace vulkantest;
using namespace d3d11test;

TEST(D3D11DrawVisibility, AQuarterQuadIsCountedAsAQuarterAtRenderScalesOneAndTwo) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  const Settings saved = GetSettings();
  for (uint32_t scale : {1u, 2u}) {
    GetSettings().width = 640;
    GetSettings().height = 480;
    GetSettings().render_percent = 100 * scale;
    GameWindow(640, 480);
    gpu::D3D11Backend backend;
    ASSERT_TRUE(backend.Init(640, 480));
    PutQuad(320, 240);
    const uint32_t reports = kernel::PhysicalToVirtual(0xE80000);
    std::memset(kernel::GuestBase + reports, 0xEE, 48);
    backend.Clear(State(false), 0, nullptr, kColourFlags, 0xFF0000FF, 0, 0);
    gpu::DrawState& state = State(false);
    gpu::MarkRegisterWrite(state, 0x17CC, 1);  // counting on
    backend.BeginVisibilityTest();
    backend.Draw(state, 8, 0, 4, nullptr);
    backend.EndVisibilityTest(reports);
    backend.EndVisibilityTest(reports + 16);  // the same queries again
    backend.BeginVisibilityTest();
    backend.EndVisibilityTest(reports + 32);  // none: 0, after the older ones
    gpu::MarkRegisterWrite(state, 0x17CC, 0);
    backend.Draw(state, 8, 0, 4, nullptr);  // not counted
    backend.WaitIdle();
    EXPECT_EQ(backend.OpenVisibilityTests(), 0u);
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(backend.TargetPixels(State(false).target, false, pixels, width, height));
    EXPECT_EQ(width, 640 * scale);
    ExpectQuarterCounted(reports);
  }
  GetSettings() = saved;
}
