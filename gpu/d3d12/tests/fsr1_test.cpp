// FSR 1 on the CPU: the reference the GPU passes are held against.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/d3d12/fsr1.h"

using namespace gpu::d3d12;

namespace {

FsrImage Filled(uint32_t w, uint32_t h, float (*value)(uint32_t x, uint32_t y)) {
  FsrImage image;
  image.width = w;
  image.height = h;
  image.rgba.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) image.rgba[(size_t(y) * w + x) * 4 + c] = c == 3 ? 1.0f : value(x, y);
  return image;
}

float Grey(const FsrImage& image, uint32_t x, uint32_t y) { return image.rgba[(size_t(y) * image.width + x) * 4]; }

}  // namespace

TEST(Fsr1, ConstantsNameBothSizesAndFullSharpness) {
  const FsrConstants c = MakeFsrConstants(960, 540, 1920, 1080);
  EXPECT_EQ(c.p0[0], 960);
  EXPECT_EQ(c.p0[1], 540);
  EXPECT_EQ(c.p0[2], 1920);
  EXPECT_EQ(c.p0[3], 1080);
  EXPECT_EQ(c.p1[0], 1);
  EXPECT_EQ(c.p1[1], 0);
}

TEST(Fsr1, FlatImagesStayFlat) {
  const FsrImage flat = Filled(8, 6, [](uint32_t, uint32_t) { return 0.4f; });
  const FsrImage up = FsrEasu(flat, 16, 12);
  ASSERT_EQ(up.rgba.size(), 16u * 12 * 4);
  for (size_t i = 0; i < up.rgba.size(); ++i) EXPECT_NEAR(up.rgba[i], (i % 4 == 3) ? 1.0f : 0.4f, 1e-6) << i;
  const FsrImage sharp = FsrRcas(up, 1.0f);
  for (size_t i = 0; i < sharp.rgba.size(); ++i) EXPECT_NEAR(sharp.rgba[i], up.rgba[i], 1e-6) << i;
  // Black and white rings divide by nothing.
  for (float v : {0.0f, 1.0f}) {
    FsrImage edge = Filled(4, 4, [](uint32_t, uint32_t) { return 0.0f; });
    for (size_t i = 0; i < edge.rgba.size(); i += 4) edge.rgba[i] = edge.rgba[i + 1] = edge.rgba[i + 2] = v;
    for (float out : FsrRcas(edge, 1.0f).rgba) EXPECT_TRUE(std::isfinite(out));
  }
}

TEST(Fsr1, EasuKeepsAnEdgeSharpWithinItsNeighbours) {
  // A vertical edge between columns 3 and 4, doubled: output columns 0-6
  // are dark, 9-15 bright, and nothing rings past the edge's two values.
  const FsrImage edge = Filled(8, 8, [](uint32_t x, uint32_t) { return x < 4 ? 0.1f : 0.9f; });
  const FsrImage up = FsrEasu(edge, 16, 16);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const float v = Grey(up, x, y);
      EXPECT_GE(v, 0.1f - 1e-6f);
      EXPECT_LE(v, 0.9f + 1e-6f);
      if (x <= 6) { EXPECT_NEAR(v, 0.1f, 1e-5) << x << "," << y; }
      if (x >= 9) { EXPECT_NEAR(v, 0.9f, 1e-5) << x << "," << y; }
    }
    // Monotonic across the edge, and steeper than a bilinear ramp there.
    for (uint32_t x = 1; x < 16; ++x) EXPECT_GE(Grey(up, x, y), Grey(up, x - 1, y) - 1e-6f);
    EXPECT_LT(Grey(up, 7, y), 0.1f + 0.8f * 0.25f);
  }
}

TEST(Fsr1, RcasSharpensWithinItsLimit) {
  // A single bright pixel on grey: sharpening pushes the neighbours down
  // and lifts the centre, by a lobe never beyond -0.1875.
  FsrImage dot = Filled(5, 5, [](uint32_t x, uint32_t y) { return x == 2 && y == 2 ? 0.6f : 0.5f; });
  const FsrImage sharp = FsrRcas(dot, 1.0f);
  EXPECT_GT(Grey(sharp, 2, 2), 0.6f);
  EXPECT_LT(Grey(sharp, 2, 1), 0.5f);
  EXPECT_NEAR(Grey(sharp, 0, 0), 0.5f, 1e-6);  // a flat ring is left alone
  // The centre's own lobe: ring 0.5, e 0.6: hitMin 0.25, hitMax 0.4 / -2 = -0.2.
  const float lobe = std::max(-RcasLimit, std::min(std::max(-0.25f, -0.2f), 0.0f));
  EXPECT_NEAR(Grey(sharp, 2, 2), (lobe * 2.0f + 0.6f) / (4 * lobe + 1), 1e-6);
  // Half the sharpness halves the lobe.
  EXPECT_NEAR(Grey(FsrRcas(dot, 0.5f), 2, 2), (lobe * 0.5f * 2.0f + 0.6f) / (2 * lobe + 1), 1e-6);
}
