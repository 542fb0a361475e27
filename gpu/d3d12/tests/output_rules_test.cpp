// The output side's numbers: the picture's rectangle, the upscalers' render
// scale, and the frame statistics' late frames, hitches and windows.
#include <gtest/gtest.h>

#include "gpu/d3d12/output_rules.h"

using namespace gpu::d3d12;

TEST(OutputRules, OutputRectangleTable) {
  struct Case {
    uint32_t ww, wh;
    bool wide;
    uint32_t width, height;
    float x, y;
  } cases[] = {
      {1920, 1080, false, 1440, 1080, 240, 0},   // 4:3 pillar-boxed
      {1920, 1080, true, 1920, 1080, 0, 0},      // 16:9 fills it
      {1000, 1000, true, 1000, 563, 0, 218.75f}, // 562.5 rounds away from zero
      {1, 1, false, 1, 1, 0, 0.125f},            // the 1x1 of a 0x0 window
      {0, 0, true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const OutputRect r = ComputeOutputRect(c.ww, c.wh, c.wide);
    EXPECT_EQ(r.width, c.width) << c.ww << "x" << c.wh;
    EXPECT_EQ(r.height, c.height) << c.ww << "x" << c.wh;
    EXPECT_NEAR(r.x, c.x, 1e-3) << c.ww << "x" << c.wh;
    EXPECT_NEAR(r.y, c.y, 1e-3) << c.ww << "x" << c.wh;
  }
}

TEST(OutputRules, UpscalersSetTheRenderScaleFromTheOutput) {
  const OutputRect r = ComputeOutputRect(1920, 1080, false);  // 1440 x 1080 over 640 x 480: ratio 2.25
  struct Case {
    int32_t mode, preset;
    bool xessOff;
    float scale;
  } cases[] = {
      {0, 2, false, 0.8f},          // no upscaler: render_percent's rule
      {1, 0, false, 2.25f / 2.0f},  // FSR 1 Performance
      {1, 1, false, 2.25f / 1.7f},
      {1, 2, false, 2.25f / 1.5f},
      {1, 3, false, 2.25f},
      {1, 7, false, 2.25f / 1.5f},  // out of range: Quality
      {2, 0, false, 2.25f / 2.3f},
      {2, 2, false, 2.25f / 1.7f},
      {2, 2, true, 0.8f},           // XeSS switched off after a failure
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(FrameRenderScale(0.8f, c.mode, c.xessOff, c.preset, 1080, r, 640, 480), c.scale)
        << c.mode << " " << c.preset;
  // A tiny window never goes below 0.1; unknown sizes keep the plain scale.
  EXPECT_FLOAT_EQ(FrameRenderScale(1.0f, 1, false, 0, 10, ComputeOutputRect(10, 10, false), 640, 480), 0.1f);
  EXPECT_FLOAT_EQ(FrameRenderScale(1.0f, 1, false, 0, 0, r, 640, 480), 1.0f);
  EXPECT_FLOAT_EQ(FrameRenderScale(1.0f, 1, false, 0, 1080, r, 0, 480), 1.0f);
}

TEST(OutputRules, FsrRunsOnlyWhenTheFrontBufferIsShorter) {
  EXPECT_TRUE(UseFsr(1, 1440, 1080, 720));
  EXPECT_FALSE(UseFsr(1, 1440, 1080, 1080));
  EXPECT_FALSE(UseFsr(1, 0, 0, 0));
  EXPECT_FALSE(UseFsr(2, 1440, 1080, 720));
}

TEST(OutputRules, LateFramesAndHitchesFollowThePreviousWindow) {
  FrameWindow window;
  // The first window: 16.6 ms frames until 10 s are summed; no average yet,
  // so nothing is late, and 30 ms is no hitch.
  FrameVerdict v = AddFrame(window, 30.0, 5);
  EXPECT_FALSE(v.late);
  EXPECT_FALSE(v.hitch);
  uint64_t frame = 6;
  while (!(v = AddFrame(window, 16.0, frame++)).windowDone) {}
  EXPECT_EQ(v.frames, 625u);  // 30 + 624 x 16 >= 10,000
  EXPECT_NEAR(v.averageMs, 10014.0 / 625, 1e-9);
  EXPECT_EQ(v.worstMs, 30.0);
  EXPECT_EQ(window.frames, 0u);
  // Average 16.02 ms: 30 ms is late (> 27.6) and so a hitch.
  v = AddFrame(window, 30.0, frame++);
  EXPECT_TRUE(v.late);
  EXPECT_TRUE(v.hitch);
  // With an average of 17.5 ms or more, 30 ms is not late.
  FrameWindow slow;
  slow.previousAverageMs = 17.5;
  EXPECT_FALSE(AddFrame(slow, 30.0, 9).hitch);
  slow.previousAverageMs = 17.4;
  EXPECT_TRUE(AddFrame(slow, 30.0, 9).hitch);
  // Over 45 ms is always a hitch from frame 2 on; frames 0 and 1 never are.
  FrameWindow fresh;
  EXPECT_FALSE(AddFrame(fresh, 100.0, 1).hitch);
  EXPECT_TRUE(AddFrame(fresh, 46.0, 2).hitch);
}

TEST(OutputRules, AtMostTwelveHitchLinesAWindow) {
  FrameWindow window;
  uint32_t logged = 0, hitches = 0;
  for (uint64_t frame = 2; frame < 100; ++frame) {
    const FrameVerdict v = AddFrame(window, 50.0, frame);
    hitches += v.hitch;
    logged += v.logHitch;
    if (v.windowDone) break;  // 200 frames of 50 ms would close it
  }
  EXPECT_EQ(hitches, 98u);
  EXPECT_EQ(logged, 12u);
}
