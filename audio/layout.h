#pragma once
// The channel layout of the output: whether to mix for 5.1 or mono, and the
// levels from the six packet channels to the device's speakers.
#include <cstdint>
#include <vector>

namespace audio {

struct ChannelLayout {
  bool surround = false;
  bool mono = false;
  uint32_t device_channels = 0;
  std::vector<float> matrix;  // device_channels rows of 6 source channels
  const char* Name() const { return mono ? "mono" : surround ? "5.1" : "stereo"; }
};

// mode: the audio_output setting (0 automatic, 1 stereo, 2 5.1, 3 mono);
// channels and mask: the device's input channel count and speaker mask.
ChannelLayout ComputeChannelLayout(uint32_t mode, uint32_t channels, uint32_t mask);

}  // namespace audio
