#pragma once
// FSR 1 on the CPU: the edge-adaptive upsampling (EASU) and the robust
// contrast-adaptive sharpening (RCAS) the renderer's two passes draw, written
// the same way as the pass text (plain floats, exact reciprocals), so the
// tests can hold the GPU's pixels against them. Images are RGBA floats,
// rows top to bottom.
#include <cstdint>
#include <vector>

namespace gpu::d3d12 {

struct FsrImage {
  uint32_t width = 0, height = 0;
  std::vector<float> rgba;  // width x height x 4
  const float* At(int x, int y) const;  // clamped to the edges
};

// The constants both passes read: p0 = (input width, input height, output
// width, output height), p1 = (sharpness, 0, 0, 0); the sharpness is 1.
struct FsrConstants {
  float p0[4] = {}, p1[4] = {};
};
FsrConstants MakeFsrConstants(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight);

// The most negative lobe RCAS allows: 0.25 - 1/16.
inline constexpr float RcasLimit = 0.1875f;

FsrImage FsrEasu(const FsrImage& input, uint32_t outputWidth, uint32_t outputHeight);
FsrImage FsrRcas(const FsrImage& input, float sharpness);

}  // namespace gpu::d3d12
