#pragma once
// The I3DL2 reverb network: fourteen delay lines run at 24 kHz on a parameter
// block read from the reverb's DSP state words or computed from the game's
// listener reverb properties, with a fade between parameter blocks.
#include <array>
#include <cstdint>
#include <vector>

namespace audio {

// Samples past a delay line's end that repeat its first ones, so that a run
// of up to this many reads from any place is contiguous.
constexpr uint32_t DelayLineMirror = 32;

struct DelayLine {
  // The line's samples, then the mirror of its first DelayLineMirror.
  std::vector<float> samples;
  uint32_t position = 0;

  uint32_t Length() const { return uint32_t(samples.size()) - DelayLineMirror; }
  // The sample written d steps ago; d = 0 or the length reads the oldest one.
  // (A delay beyond the line reads modulo its length; the usual case does
  // without a division.)
  float Tap(uint32_t d) const {
    const uint32_t n = Length();
    if (d >= n) d %= n;
    return samples[position >= d ? position - d : position + n - d];
  }
  void Write(float v) {
    const uint32_t n = Length();
    samples[position] = v;
    if (position < DelayLineMirror) samples[position + n] = v;
    if (++position == n) position = 0;
  }
};

constexpr uint32_t ReverbLineCount = 14;
// Lengths in samples: input and three early-reflection lines, four diffusers,
// four late-reverberation lines, two echo lines.
constexpr std::array<uint32_t, ReverbLineCount> ReverbLineLengths = {
    6000, 6000, 6000, 6000, 680, 612, 640, 720, 1392, 1684, 2044, 2476, 24000, 24000};

// A one-pole filter: pole, gain, state.
using OnePole = std::array<float, 3>;

struct ReverbParameters {
  uint32_t reflections_delay = 0;
  std::array<uint32_t, 4> reflection_taps{};
  std::array<uint32_t, 4> late_taps{};
  std::array<uint32_t, 8> early_taps{};
  std::array<uint32_t, 4> diffuser_delays{};
  uint32_t echo_delay = 0;
  std::array<float, 4> diffuser_gains{};
  float late_gain = 0;
  std::array<float, 8> late_input_gains{};
  float echo_gain = 0;
  float early_to_late_gain = 0;
  OnePole input_filter{};
  std::array<OnePole, 3> early_filters{};
  std::array<OnePole, 4> late_filters{};
  std::array<OnePole, 2> echo_filters{};
};

struct ReverbState {
  std::array<DelayLine, ReverbLineCount> lines;
  ReverbParameters active;
  ReverbParameters pending;
  bool enabled = false;
  bool has_pending = false;
  float fade = 1.0f;
  std::array<float, 4> outputs{};
  uint32_t counter = 0;
};

// Bytes of the reverb's state block that building it reads.
constexpr uint32_t ReverbStateBytes = 0x220;

// The twelve I3DL2 listener properties in the order the game gives them.
struct ReverbListener {
  float room, room_hf, room_rolloff_factor, decay_time, decay_hf_ratio, reflections,
      reflections_delay, reverb, reverb_delay, diffusion, density, hf_reference;
};

// Reads the parameter block from the reverb's state words (ReverbStateBytes).
ReverbParameters ReadReverbParameters(const uint8_t* state);
// Silent lines, parameters from the state words, enabled.
void BuildReverbState(ReverbState& reverb, const uint8_t* state);
// Runs n frames: in is the mono input block, out the four output blocks (any
// of them may be the input block; each sample is read before it is written).
void RunReverb(ReverbState& reverb, const float* in, float* const out[4], uint32_t n);
// The parameter block for the listener's properties.
ReverbParameters ListenerReverbParameters(const ReverbListener& listener);
// Takes a new parameter block: at once when the reverb is not running yet,
// else after a fade-out of its output.
void ApplyReverbParameters(ReverbState& reverb, const ReverbParameters& parameters);

}  // namespace audio
