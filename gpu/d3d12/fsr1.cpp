/*
 * Runs the two FSR 1 passes on the CPU over float RGBA images. FsrEasu resizes: for each output
 * pixel it estimates an edge direction and strength from 12 input pixels, shapes a filter from
 * them and sums the same 12 as taps. FsrRcas sharpens at unchanged size using a pixel and its four
 * neighbours. The passes share no state, read neighbours through At, which clamps at the borders,
 * and write an alpha of 1.
 */
#include "gpu/d3d12/fsr1.h"

#include <algorithm>
#include <cmath>

namespace gpu::d3d12 {

namespace {

struct V2 {
  float x, y;
};

// Weights of 0.5, 1 and 0.5 make white 2, not 1.
float Luma(const float* c) { return c[2] * 0.5f + (c[0] * 0.5f + c[1]); }
float Saturate(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// One of the four bilinear corners' direction and edge length, from the
// '+' around c: a above, b left, c, d right, e below.
void EdgeOf(V2& dir, float& len, float w, float a, float b, float c, float d, float e) {
  // The strength is near 0 for a thin line and 1 for a step or ramp: b, c, d of 0, 1, 0 give 0 /
  // 1, while 0, 0, 1 give 1 / 1. A flat row would divide 0 by 0, hence the test.
  const float lenXd = std::max(std::fabs(d - c), std::fabs(c - b));
  const float dirX = d - b;
  float lenX = lenXd > 0 ? Saturate(std::fabs(dirX) / lenXd) : 0.0f;
  dir.x += dirX * w;
  len += lenX * lenX * w;
  const float lenYd = std::max(std::fabs(e - c), std::fabs(c - a));
  const float dirY = e - a;
  float lenY = lenYd > 0 ? Saturate(std::fabs(dirY) / lenYd) : 0.0f;
  dir.y += dirY * w;
  len += lenY * lenY * w;
}

// The Lanczos-2-like weight of one tap at offset off from the position.
void Tap(float* sum, float& weight, V2 off, V2 dir, V2 len2, float lobe, float clip, const float* c) {
  // Rotates the offset so that x runs along the gradient and y along the edge, then scales each
  // axis by len2.
  V2 v = {off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x};
  v.x *= len2.x;
  v.y *= len2.y;
  // clip is 1 / lobe, where wA reaches 0, so taps farther out add nothing instead of growing
  // again.
  const float d2 = std::min(v.x * v.x + v.y * v.y, clip);
  float wB = 0.4f * d2 - 1.0f;
  float wA = lobe * d2 - 1.0f;
  wB *= wB;
  wA *= wA;
  // At d2 = 0 the weight is 1. At d2 = 1, wB is 0.36 * 1.5625 - 0.5625 = 0, and just beyond it
  // turns negative, which sharpens.
  wB = 1.5625f * wB - 0.5625f;
  const float w = wB * wA;
  for (int i = 0; i < 3; ++i) sum[i] += c[i] * w;
  weight += w;
}

}  // namespace

// Coordinates outside the image repeat the border pixel. The image must not be empty, as clamp
// needs an upper bound of at least 0.
const float* FsrImage::At(int x, int y) const {
  x = std::clamp(x, 0, int(width) - 1);
  y = std::clamp(y, 0, int(height) - 1);
  return &rgba[(size_t(y) * width + size_t(x)) * 4];
}

FsrConstants MakeFsrConstants(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight) {
  FsrConstants c;
  c.p0[0] = float(inputWidth);
  c.p0[1] = float(inputHeight);
  c.p0[2] = float(outputWidth);
  c.p0[3] = float(outputHeight);
  c.p1[0] = 1.0f;
  return c;
}

FsrImage FsrEasu(const FsrImage& input, uint32_t outputWidth, uint32_t outputHeight) {
  FsrImage out;
  out.width = outputWidth;
  out.height = outputHeight;
  out.rgba.assign(size_t(outputWidth) * outputHeight * 4, 0.0f);
  if (!input.width || !input.height) return out;
  const float sx = float(input.width) / float(outputWidth), sy = float(input.height) / float(outputHeight);
  for (uint32_t oy = 0; oy < outputHeight; ++oy) {
    for (uint32_t ox = 0; ox < outputWidth; ++ox) {
      // Maps pixel centres to pixel centres. Going from 2 to 4 pixels, ox = 0 gives px = -0.25, so
      // floor yields -1 and a fraction of 0.75; a plain cast would truncate to 0.
      const float px = (float(ox) + 0.5f) * sx - 0.5f, py = (float(oy) + 0.5f) * sy - 0.5f;
      const float fx = std::floor(px), fy = std::floor(py);
      const V2 pp = {px - fx, py - fy};
      const int x = int(fx), y = int(fy);
      //    b c
      //  e f g h
      //  i j k l
      //    n o
      const float *b = input.At(x, y - 1), *c = input.At(x + 1, y - 1), *e = input.At(x - 1, y),
                  *f = input.At(x, y), *g = input.At(x + 1, y), *h = input.At(x + 2, y),
                  *i = input.At(x - 1, y + 1), *j = input.At(x, y + 1), *k = input.At(x + 1, y + 1),
                  *l = input.At(x + 2, y + 1), *n = input.At(x, y + 2), *o = input.At(x + 1, y + 2);
      V2 dir = {0, 0};
      float len = 0;
      // The estimates around f, g, j and k are blended with bilinear weights that sum to 1.
      EdgeOf(dir, len, (1 - pp.x) * (1 - pp.y), Luma(b), Luma(e), Luma(f), Luma(g), Luma(j));
      EdgeOf(dir, len, pp.x * (1 - pp.y), Luma(c), Luma(f), Luma(g), Luma(h), Luma(k));
      EdgeOf(dir, len, (1 - pp.x) * pp.y, Luma(f), Luma(i), Luma(j), Luma(k), Luma(n));
      EdgeOf(dir, len, pp.x * pp.y, Luma(g), Luma(j), Luma(k), Luma(l), Luma(o));
      const float dirR = dir.x * dir.x + dir.y * dir.y;
      // Without a clear gradient, normalising would blow up noise or divide by 0, so the x axis is
      // used.
      const bool zero = dirR < 1.0f / 32768.0f;
      const float norm = zero ? 1.0f : 1.0f / std::sqrt(dirR);
      if (zero) dir.x = 1.0f;
      dir.x *= norm;
      dir.y *= norm;
      // The x and y strengths add up to at most 2; halving brings len back to 0 to 1.
      len *= 0.5f;
      len *= len;
      // 1 for a direction along an axis, about 1.414 for a diagonal.
      const float stretch = (dir.x * dir.x + dir.y * dir.y) / std::max(std::fabs(dir.x), std::fabs(dir.y));
      // At full strength y is halved, so the filter reaches farther along the edge than across it.
      const V2 len2 = {1.0f + (stretch - 1.0f) * len, 1.0f - 0.5f * len};
      const float lobe = 0.5f + (0.25f - 0.04f - 0.5f) * len;
      const float clip = 1.0f / lobe;
      float sum[3] = {}, weight = 0;
      const struct {
        float dx, dy;
        const float* c;
      } taps[12] = {{0, -1, b}, {1, -1, c}, {-1, 1, i}, {0, 1, j}, {0, 0, f}, {-1, 0, e},
                    {1, 1, k},  {2, 1, l},  {2, 0, h},  {1, 0, g}, {1, 2, o}, {0, 2, n}};
      for (const auto& t : taps) Tap(sum, weight, {t.dx - pp.x, t.dy - pp.y}, dir, len2, lobe, clip, t.c);
      float* to = &out.rgba[(size_t(oy) * outputWidth + ox) * 4];
      for (int ch = 0; ch < 3; ++ch) {
        // Negative weights can overshoot, so the result is kept within the range of the four
        // nearest pixels.
        const float lo = std::min(std::min(f[ch], g[ch]), std::min(j[ch], k[ch]));
        const float hi = std::max(std::max(f[ch], g[ch]), std::max(j[ch], k[ch]));
        to[ch] = std::min(hi, std::max(lo, sum[ch] / weight));
      }
      to[3] = 1.0f;
    }
  }
  return out;
}

FsrImage FsrRcas(const FsrImage& input, float sharpness) {
  FsrImage out;
  out.width = input.width;
  out.height = input.height;
  out.rgba.assign(input.rgba.size(), 0.0f);
  for (uint32_t y = 0; y < input.height; ++y) {
    for (uint32_t x = 0; x < input.width; ++x) {
      //    b
      //  d e f
      //    h
      const int ix = int(x), iy = int(y);
      const float *b = input.At(ix, iy - 1), *d = input.At(ix - 1, iy), *e = input.At(ix, iy),
                  *f = input.At(ix + 1, iy), *h = input.At(ix, iy + 1);
      // Starts below any real limit. The largest, least negative value over the channels wins, so
      // one lobe suits all three.
      float lobe = -1e30f;
      for (int ch = 0; ch < 3; ++ch) {
        const float mn4 = std::min(std::min(b[ch], d[ch]), std::min(f[ch], h[ch]));
        const float mx4 = std::max(std::max(b[ch], d[ch]), std::max(f[ch], h[ch]));
        // Guarded against a black or white ring, where the published
        // reciprocals would divide by zero.
        const float hitMin = std::min(mn4, e[ch]) / std::max(4.0f * mx4, 1e-6f);
        // The lobe at which the result would reach 1. With a ring of 0.4 and a centre of 0.5 it is
        // 0.5 / -2.4, about -0.208, against -0.25 from hitMin, so -0.208 is taken.
        const float hitMax = (1.0f - std::max(mx4, e[ch])) / std::min(4.0f * mn4 - 4.0f, -1e-6f);
        lobe = std::max(lobe, std::max(-hitMin, hitMax));
      }
      // The lobe stays between -RcasLimit and 0 before scaling; a sharpness of 0 leaves the colour
      // unchanged.
      lobe = std::max(-RcasLimit, std::min(lobe, 0.0f)) * sharpness;
      float* to = &out.rgba[(size_t(y) * input.width + x) * 4];
      // Dividing by the sum of the weights keeps flat areas at their value.
      for (int ch = 0; ch < 3; ++ch)
        to[ch] = (lobe * (b[ch] + d[ch] + h[ch] + f[ch]) + e[ch]) / (4.0f * lobe + 1.0f);
      to[3] = 1.0f;
    }
  }
  return out;
}

}  // namespace gpu::d3d12
