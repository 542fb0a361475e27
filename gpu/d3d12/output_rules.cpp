/*
 * Works out where the picture sits in the window, at what scale the guest frame is rendered, and
 * which frames count as late or as hitches. The rectangle's rounded size feeds the render scale,
 * which is the smaller output/guest ratio over a preset divisor. Frame statistics live in a window
 * the caller keeps and passes in for each frame.
 */
#include "gpu/d3d12/output_rules.h"

#include <algorithm>
#include <cmath>

#include "gpu/presentation_rules.h"

namespace gpu::d3d12 {

OutputRect ComputeOutputRect(uint32_t windowWidth, uint32_t windowHeight, bool widescreen) {
  // The Vulkan renderer's placement, without its flip.
  const vulkan::PictureViewport v = vulkan::LutPassViewport(windowWidth, windowHeight, 0.0f, widescreen);
  OutputRect r;
  r.w = v.width;
  // The viewport arrives with a negative height and y at the bottom edge: y 720 with height -720
  // becomes y 0 with h 720.
  r.h = -v.height;
  r.x = v.x;
  r.y = v.y + v.height;
  r.width = uint32_t(std::max(0L, lroundf(r.w)));
  r.height = uint32_t(std::max(0L, lroundf(r.h)));
  return r;
}

float UpscalerDivisor(int32_t mode, int32_t preset) {
  static const float Fsr[4] = {2.0f, 1.7f, 1.5f, 1.0f};
  static const float Xess[4] = {2.3f, 2.0f, 1.7f, 1.0f};
  if (preset < 0 || preset > 3) preset = 2;
  return mode == 2 ? Xess[preset] : Fsr[preset];
}

float FrameRenderScale(float plain, int32_t mode, bool xessOff, int32_t preset, uint32_t windowHeight,
                       const OutputRect& output, uint32_t guestWidth, uint32_t guestHeight) {
  const bool upscaler = mode == 1 || (mode == 2 && !xessOff);
  if (!upscaler || windowHeight == 0 || guestWidth == 0 || guestHeight == 0) return plain;
  const float ratio = std::min(float(output.width) / float(guestWidth), float(output.height) / float(guestHeight));
  if (!(ratio > 0)) return plain;
  // A 3840x2160 output of a 1280x720 guest has ratio 3; FSR at preset 2 divides by 1.5, so the
  // scale is 2.
  return std::max(0.1f, ratio / UpscalerDivisor(mode, preset));
}

FrameVerdict AddFrame(FrameWindow& window, double frameMs, uint64_t frameNumber) {
  FrameVerdict verdict;
  window.frames += 1;
  window.sumMs += frameMs;
  // Nothing is late in the first window, which has no previous average. After an average of 20 ms
  // the limit is 34 ms.
  verdict.late = window.previousAverageMs > 0 && frameMs > 1.6 * window.previousAverageMs + 2.0;
  window.late += verdict.late ? 1 : 0;
  window.worstMs = std::max(window.worstMs, frameMs);
  // The window closes on summed frame time, not on a frame count.
  if (window.sumMs >= 10000.0) {
    verdict.windowDone = true;
    verdict.frames = window.frames;
    verdict.averageMs = window.sumMs / window.frames;
    verdict.worstMs = window.worstMs;
    verdict.lateFrames = window.late;
    window.previousAverageMs = verdict.averageMs;
    window.worstMs = window.sumMs = 0;
    window.hitchLines = window.late = window.frames = 0;
  }
  // Judged after the reset above, so a hitch on the closing frame counts towards the new window's
  // lines.
  if (frameNumber >= 2 && (frameMs > 45.0 || (frameMs > 20.0 && verdict.late))) {
    verdict.hitch = true;
    // Read before the increment: values 0 to 11 log, which makes twelve lines.
    verdict.logHitch = window.hitchLines <= 11;
    window.hitchLines += 1;
  }
  return verdict;
}

}  // namespace gpu::d3d12
