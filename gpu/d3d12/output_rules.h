#pragma once
// The numbers of the renderer's output side, free of Direct3D so they are
// tested natively: where the picture lands in the window, the render scale
// an upscaler asks for, and the frame statistics with their late frames and
// hitches.
#include <cstdint>

namespace gpu::d3d12 {

// The largest rectangle of the output aspect (16:9 or 4:3) centred in the
// window: its size rounded half away from zero, and the unrounded viewport.
struct OutputRect {
  uint32_t width = 0, height = 0;
  float x = 0, y = 0, w = 0, h = 0;
};
OutputRect ComputeOutputRect(uint32_t windowWidth, uint32_t windowHeight, bool widescreen);

// Output/guest ratio divided by this gives the render scale of an upscaler
// (mode 1 FSR 1, 2 XeSS); presets outside 0..3 act as Quality.
float UpscalerDivisor(int32_t mode, int32_t preset);

// The render scale of a frame: `plain` (the render-percent rule) unless an
// upscaler is on (FSR 1, or XeSS while it is not switched off) and every
// size is known; then the output/guest ratio over the preset's divisor, at
// least 0.1.
float FrameRenderScale(float plain, int32_t mode, bool xessOff, int32_t preset, uint32_t windowHeight,
                       const OutputRect& output, uint32_t guestWidth, uint32_t guestHeight);

// FSR 1 runs when it is chosen, the output has a width and the front
// buffer is shorter than the output.
inline bool UseFsr(int32_t mode, uint32_t outputWidth, uint32_t outputHeight, uint32_t frontHostHeight) {
  return mode == 1 && outputWidth != 0 && frontHostHeight < outputHeight;
}

// Ten-second windows of frame times. A frame is late when it took more than
// 1.6 times the previous window's average plus 2 ms; a hitch is a frame
// over 45 ms, or a late one over 20 ms, from the third frame on.
struct FrameWindow {
  uint32_t frames = 0;
  double sumMs = 0, worstMs = 0;
  uint32_t late = 0, hitchLines = 0;
  double previousAverageMs = 0;
};
struct FrameVerdict {
  bool late = false;
  bool windowDone = false;     // the summary line is due; the fields below hold it
  uint32_t frames = 0, lateFrames = 0;
  double averageMs = 0, worstMs = 0;
  bool hitch = false;
  bool logHitch = false;       // at most 12 hitch lines in a window
};
FrameVerdict AddFrame(FrameWindow& window, double frameMs, uint64_t frameNumber);

}  // namespace gpu::d3d12
