#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gpu/guest_memory.h"
#include "gpu/host_limits.h"
#include "gpu/tests/fake_guest.h"
#include "gpu/tests/log_capture.h"

namespace gpu {
namespace {

using namespace gpu::test;

size_t LinesWith(const std::string& text) {
  size_t n = 0;
  for (const auto& line : logcapture::Lines()) n += line.text.find(text) != std::string::npos;
  return n;
}

TEST(HostLimits, TexturesBeyondTheDeviceAreRefusedWithACountedLine) {
  logcapture::Lines().clear();
  const HostLimits limits;
  EXPECT_TRUE(TextureFitsHost(Desc(0x06, 16384, 1), 16384, 1, limits));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(TextureFitsHost(Desc(0x06, 32768, 1), 32768, 1, limits));
  EXPECT_EQ(LinesWith("a 32768x1x1 texture at 00000000 is refused"), 8u);
  EXPECT_FALSE(TextureFitsHost(Desc(0x06, 4096, 4, 1, 4096), 4096, 4, limits));  // a volume past 2048
  EXPECT_TRUE(TextureFitsHost(Desc(0x06, 4096, 4096, 1, 1, true), 4096, 4096, limits));
  EXPECT_FALSE(TextureFitsHost(Desc(0x06, 4, 4), 0, 4, limits));
}

TEST(HostLimits, TheFirstMipLevelStaysAtOrBelowTheLast) {
  logcapture::Lines().clear();
  EXPECT_EQ(ClampMaxMipLevel(2, 4), 2u);
  EXPECT_EQ(ClampMaxMipLevel(3, 1), 0u);
  EXPECT_EQ(ClampMaxMipLevel(5000, 9), 8u);
  EXPECT_EQ(ClampMaxMipLevel(5000, 0), 0u);
  EXPECT_EQ(LinesWith("MAXMIPLEVEL of 5000"), 2u);
}

TEST(HostLimits, TargetsAtHighRenderScalesFitTheDevice) {
  logcapture::Lines().clear();
  HostExtent e = FitTargetHostSize(640, 480, 1.5f, 16384);
  EXPECT_EQ(e.width, 960u);
  EXPECT_EQ(e.height, 720u);
  e = FitTargetHostSize(640, 480, 0.001f, 16384);
  EXPECT_EQ(e.width, 1u);
  EXPECT_EQ(e.height, 1u);
  EXPECT_TRUE(logcapture::Lines().empty());
  // render_percent 400 on a 2160-row output: scale 18.
  e = FitTargetHostSize(4096, 64, 18.0f, 16384);
  EXPECT_EQ(e.width, 16384u);
  EXPECT_EQ(e.height, 256u);
  e = FitTargetHostSize(640, 480, std::numeric_limits<float>::quiet_NaN(), 16384);
  EXPECT_EQ(e.width, 640u);
  EXPECT_EQ(LinesWith("a 4096x64 target at render scale 18.00"), 1u);
  // The same scale on 640 x 480: 11520 x 8640 fits the sides, not the pixel budget.
  e = FitTargetHostSize(640, 480, 18.0f, 16384);
  EXPECT_LE(uint64_t(e.width) * e.height, MaxTargetHostPixels);
  EXPECT_GT(uint64_t(e.width) * e.height, MaxTargetHostPixels / 100 * 99);
  EXPECT_EQ(e.width, 6682u);
  EXPECT_EQ(LinesWith("a 640x480 target at render scale 18.00 is beyond the budget"), 1u);
  // A 7680 x 4320 output's full-screen target keeps its scale.
  e = FitTargetHostSize(640, 480, 9.0f, 16384);
  EXPECT_EQ(e.width, 5760u);
  EXPECT_EQ(e.height, 4320u);
  EXPECT_EQ(LinesWith("beyond the budget"), 1u);
}

TEST(HostLimits, CopyRectanglesAreCutToBothSidesAndCounted) {
  logcapture::Lines().clear();
  EXPECT_EQ(BoundGuestRectCount(3, RectUse::Copy), 3u);
  EXPECT_EQ(BoundGuestRectCount(0xFFFFFFFF, RectUse::Clear), MaxGuestRects);
  // Each use has its own counted line: a run of oversized copies that used
  // up theirs leaves the clears' line to be written.
  for (uint32_t i = 0; i <= CountedLog::Limit; ++i)
    EXPECT_EQ(BoundGuestRectCount(5000, RectUse::Copy), MaxGuestRects);
  EXPECT_EQ(LinesWith("5000 rectangles in one copy; the first 4096 are used"), size_t(CountedLog::Limit));
  EXPECT_EQ(BoundGuestRectCount(5000, RectUse::Clear), MaxGuestRects);
  EXPECT_EQ(LinesWith("5000 rectangles in one clear; the first 4096 are used"), 1u);

  GuestCopyRect r = {0, 0, 100000, 100000, 0, 0};
  ASSERT_TRUE(ClipCopyRect(r, 640, 480, 320, 240));
  EXPECT_EQ(r.x2, 320.0f);
  EXPECT_EQ(r.y2, 240.0f);
  EXPECT_EQ(LinesWith("(0, 0)-(100000, 100000)"), 1u);
  // Negative corners move the destination point with the cut.
  r = {-10, 5, 20, 25, 100, -5};
  ASSERT_TRUE(ClipCopyRect(r, 640, 480, 640, 480));
  EXPECT_EQ(r.x1, 0.0f);
  EXPECT_EQ(r.destinationX, 110.0f);
  EXPECT_EQ(r.y1, 10.0f);
  EXPECT_EQ(r.destinationY, 0.0f);
  r = {0, 0, 10, 10, 700, 0};  // wholly past the destination
  EXPECT_FALSE(ClipCopyRect(r, 640, 480, 640, 480));
  r = {0, 0, 10, 10, std::numeric_limits<float>::infinity(), 0};
  EXPECT_FALSE(ClipCopyRect(r, 640, 480, 640, 480));
  r = {1, 2, 3, 4, 5, 6};  // inside: untouched, no line
  const size_t before = logcapture::Lines().size();
  ASSERT_TRUE(ClipCopyRect(r, 640, 480, 640, 480));
  EXPECT_EQ(r.x2, 3.0f);
  EXPECT_EQ(logcapture::Lines().size(), before);
}

TEST(HostLimits, BlitTapsStayBetweenOneAndTheMost) {
  logcapture::Lines().clear();
  EXPECT_EQ(BlitTaps(4.0f, 2.0f), 2u);  // 640x480 at scale 2, halved, into 320x240 at scale 2
  EXPECT_EQ(BlitTaps(2.0f, 2.0f), 1u);
  EXPECT_EQ(BlitTaps(1.0f, 2.0f), 1u);  // magnified: one tap
  EXPECT_EQ(BlitTaps(3.0004f, 1.0f), 3u);  // rounding noise does not add a tap
  EXPECT_EQ(BlitTaps(1.0f, 0.0f), 1u);
  EXPECT_EQ(BlitTaps(std::numeric_limits<float>::quiet_NaN(), 1.0f), 1u);
  // A guest copy scale of 1/256 asks for 256 taps, which a byte would hold as 0.
  EXPECT_EQ(BlitTaps(256.0f, 1.0f), MaxBlitTaps);
  EXPECT_EQ(BlitTaps(std::numeric_limits<float>::infinity(), 1.0f), MaxBlitTaps);
  EXPECT_EQ(LinesWith("taps"), 2u);
}

}  // namespace
}  // namespace gpu
