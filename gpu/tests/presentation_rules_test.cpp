// Where the picture lands in the window, the HDR pass's constants, and the
// sizes of the swap chain and of targets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gpu/presentation_rules.h"

using namespace gpu::vulkan;

TEST(PresentationRules, PictureKeepsItsAspectWithBlackBars) {
  struct Case {
    uint32_t w, h;
    float aspect;
    bool widescreen;
    float x, y, width, height;
  } cases[] = {
      {1920, 1080, 0, false, 240, 1080, 1440, -1080},  // 4:3 pillar-boxed
      {1920, 1080, 0, true, 0, 1080, 1920, -1080},     // 16:9 fills the window
      {1024, 1024, 0, true, 0, 800, 1024, -576},       // letter-boxed, centred vertically
      {800, 600, -1, true, 0, 600, 800, -600},         // the window's own aspect
      {1000, 500, 1, false, 250, 500, 500, -500},      // a fixed aspect of 1
  };
  for (const Case& c : cases) {
    const PictureViewport v = LutPassViewport(c.w, c.h, c.aspect, c.widescreen);
    EXPECT_NEAR(v.x, c.x, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(v.y, c.y, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(v.width, c.width, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(v.height, c.height, 0.01) << c.w << "x" << c.h;
  }
}

TEST(PresentationRules, AZeroSizedWindowPlacesNothing) {
  for (float aspect : {-1.0f, 0.0f, 1.5f}) {
    const PictureViewport v = LutPassViewport(0, 0, aspect, false);
    EXPECT_EQ(v.width, 0);
    EXPECT_FALSE(std::isnan(v.height));
  }
}

TEST(PresentationRules, ThePictureCoversTheWindowOnlyWithoutBars) {
  struct Case {
    uint32_t w, h;
    bool widescreen;
    bool covers;
    PixelRect pixels;
  };
  const Case cases[] = {
      {640, 480, false, true, {0, 0, 640, 480}},     // 4:3 in 4:3 (float rounding at the edges)
      {1280, 720, true, true, {0, 0, 1280, 720}},    // 16:9 in 16:9
      {1280, 720, false, false, {160, 0, 1120, 720}},  // pillar bars
      {640, 480, true, false, {0, 60, 640, 420}},    // letter bars
      {1366, 768, true, true, {0, 0, 1366, 768}},    // a third of a column short at each side
      {1280, 1024, false, false, {0, 32, 1280, 992}},  // 4:3 in 5:4
  };
  for (const Case& c : cases) {
    const PictureViewport v = LutPassViewport(c.w, c.h, 0, c.widescreen);
    EXPECT_EQ(PictureCoversWindow(v, c.w, c.h), c.covers) << c.w << "x" << c.h;
    const PixelRect r = PicturePixels(v);
    EXPECT_EQ(r.x0, c.pixels.x0) << c.w << "x" << c.h;
    EXPECT_EQ(r.y0, c.pixels.y0) << c.w << "x" << c.h;
    EXPECT_EQ(r.x1, c.pixels.x1) << c.w << "x" << c.h;
    EXPECT_EQ(r.y1, c.pixels.y1) << c.w << "x" << c.h;
  }
  EXPECT_FALSE(PictureCoversWindow(LutPassViewport(0, 0, 0, false), 0, 0));
}

TEST(PresentationRules, HdrConstantsFollowTheSettingsAndTheDisplay) {
  // HDR on: brightness 200 on a 1000-nit display lifts highlights five-fold.
  HdrConstants c = MakeHdrConstants(true, 200, 240, 1000, 0);
  EXPECT_EQ(c.x, 200);
  EXPECT_EQ(c.y, 1000);
  EXPECT_EQ(c.z, 1);
  // The peak never falls below full white.
  c = MakeHdrConstants(true, 400, 240, 300, 0);
  EXPECT_EQ(c.y, 400);
  // An override replaces the display's peak.
  c = MakeHdrConstants(true, 200, 240, 1000, 600);
  EXPECT_EQ(c.y, 600);
  // HDR off: the SDR white level, no expansion.
  c = MakeHdrConstants(false, 200, 240, 1000, 0);
  EXPECT_EQ(c.x, 240);
  EXPECT_EQ(c.y, 240);
  EXPECT_EQ(c.z, 0);
}

TEST(PresentationRules, HdrBrightnessIsClampedSoThePassNeverDividesByZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    bool enabled;
    int32_t brightness;
    float sdrWhite;
  } cases[] = {{true, 0, 200}, {true, -500, 200}, {true, 2000000000, 200}, {false, 200, 0}, {false, 200, -3},
               {false, 200, nan}};
  for (const Case& c : cases) {
    const HdrConstants p = MakeHdrConstants(c.enabled, c.brightness, c.sdrWhite, 1000, 0);
    EXPECT_GE(p.x, kMinHdrWhiteNits) << c.brightness << " " << c.sdrWhite;
    EXPECT_LE(p.x, kMaxHdrWhiteNits);
    EXPECT_GE(p.y, p.x);
    EXPECT_TRUE(std::isfinite(p.y / p.x));
  }
}

TEST(PresentationRules, SwapchainImageCountAndExtent) {
  EXPECT_EQ(SwapchainImageCount(2, 3), 3u);
  EXPECT_EQ(SwapchainImageCount(4, 0), 5u);
  EXPECT_EQ(SwapchainImageCount(1, 0), 4u);
  EXPECT_EQ(SwapchainImageCount(2, 8), 4u);
  const Extent fixed = SwapchainExtent({800, 600}, {1, 1}, {4096, 4096}, {1024, 768});
  EXPECT_EQ(fixed.width, 800u);
  EXPECT_EQ(fixed.height, 600u);
  const Extent clamped = SwapchainExtent({0xFFFFFFFFu, 0xFFFFFFFFu}, {16, 16}, {1000, 1000}, {4000, 8});
  EXPECT_EQ(clamped.width, 1000u);
  EXPECT_EQ(clamped.height, 16u);
}
