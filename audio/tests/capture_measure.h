#pragma once
// Measures a recording of the sample title's sound (capture_test.sh takes it
// from a PulseAudio null sink's monitor) and judges it with Google Test
// expectations: each tone's frequency, level, channels, length and gaps, the
// 3D voice's crossing from left to right, and the reverb after the burst.
// The recording is 48 kHz interleaved 32-bit float in the channel order
// front left, front right (, centre, LFE, back left, back right).
//
// On a busy machine the recording has holes the product never made: Wine's
// sound path misses its turn, the sink plays silence (exact zeros)
// meanwhile, and what was queued comes after it, late but whole. A hole is
// such a stretch of silence with sound on both sides. Lengths (a tone's,
// the reverb tail's offsets) count what the product played: a span of the
// recording less the holes inside it. While the device stands still the
// mixer is not asked for sound either, so a tone the game stops by its own
// clock plays for as much less as the device stood still before the mixer
// had made that part: what it played then lies between its span less the
// holes and its span.
#include <cstddef>
#include <string>
#include <vector>

namespace capture {

constexpr double kRate = 48000;
constexpr size_t kWindow = 480;  // 10 ms

struct Recording {
  unsigned channels = 2;
  std::vector<float> samples;
  size_t frames() const { return samples.size() / channels; }
  float At(size_t frame, unsigned channel) const { return samples[frame * channels + channel]; }
};

// The sounds the sample title plays, in order: each tone once, then the
// 0.15 s burst of 800 Hz that goes through its own effects image (a reverb
// on the front left and a low-pass into the centre).
struct Tone {
  double hz;
  double seconds;       // how long it plays
  bool right;           // also on the right channel
  double level;         // RMS of the left channel; 0: not checked (the 3D voice)
  double hz_tolerance;  // the moving voice's changing delay shifts its pitch a little
  bool game_timed;      // the game stops it by its own clock (the loop, the 3D voice)
};
const std::vector<Tone>& SampleTones();
constexpr double kBurstHz = 800, kBurstSeconds = 0.15;
// The mono and left-only tones leave the mixer at 0.5 x the default headroom
// of -6 dB: a peak of 0.2506, an RMS of 0.1772.
constexpr double kLevel = 0.5 * 0.5011872 / 1.4142135623730951;

// Every tone of SampleTones in its place, order, length, frequency, level
// and channels. The output deepens its queue when the device runs dry and
// logs "output starved" each time; a gap inside a tone is allowed for each
// such line, and beyond them only when `busy` (the machine was overloaded).
void ExpectTones(const Recording& r, const std::string& log, bool busy);
// The 600 Hz voice is heard first on the left (the right ear later), last on
// the right.
void ExpectCrossing(const Recording& r);
// The burst is followed by a reverb tail that decays; with six channels the
// centre carries the filter's copy of the front right.
void ExpectReverb(const Recording& r);

}  // namespace capture
