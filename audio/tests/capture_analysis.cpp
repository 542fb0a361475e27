// Measures a recording of the sample title's sound taken from a PulseAudio
// null sink's monitor (capture_test.sh): each tone's frequency, level,
// channels, length and gaps, and the 3D voice's crossing from left to
// right by the delay between the ears.
//   audio_capture_analysis <recording.raw> <channels> <varnix.log> <idle|busy> [gtest flags]
// The recording is 48 kHz interleaved 32-bit float in the channel order
// front left, front right (, centre, LFE, back left, back right).
// Last comes the 0.15 s burst of 800 Hz that the title plays through its own
// effects image: a reverb on the front left and a low-pass into the centre.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/windows_test_exit.h"

namespace {

std::string g_recording, g_log;
unsigned g_channels = 2;
bool g_busy = false;  // the machine was overloaded: the sound server itself drops out

constexpr double kRate = 48000;
constexpr unsigned kWindow = 480;  // 10 ms
// The mono and left-only tones leave the mixer at 0.5 x the default headroom
// of -6 dB: a peak of 0.2506, an RMS of 0.1772.
constexpr double kLevel = 0.5 * 0.5011872 / std::numbers::sqrt2;

struct Recording {
  std::vector<float> samples;
  size_t frames = 0;
  float At(size_t frame, unsigned channel) const { return samples[frame * g_channels + channel]; }
};

Recording Load() {
  std::ifstream in(g_recording, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Recording r;
  r.samples.resize(bytes.size() / 4);
  std::memcpy(r.samples.data(), bytes.data(), r.samples.size() * 4);
  r.frames = r.samples.size() / g_channels;
  return r;
}

double Rms(const Recording& r, size_t from, size_t count, unsigned channel) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < r.frames; ++i) sum += double(r.At(i, channel)) * r.At(i, channel);
  return std::sqrt(sum / double(count));
}

// Power of one frequency in a span (Goertzel), as an RMS level.
double ToneLevel(const Recording& r, size_t from, size_t count, unsigned channel, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < count && from + i < r.frames; ++i) {
    const double x = r.At(from + i, channel);
    re += x * std::cos(2 * std::numbers::pi * hz * double(i) / kRate);
    im += x * std::sin(2 * std::numbers::pi * hz * double(i) / kRate);
  }
  return std::sqrt(re * re + im * im) * 2 / double(count) / std::numbers::sqrt2;
}

struct ToneRun {
  size_t first = 0, windows = 0;
  size_t gaps = 0;         // dropouts: stretches of windows without the tone inside the run
  size_t whole_first = 0;  // the longest stretch without a dropout
  size_t whole_windows = 0;
};

// The windows where `hz` carries most of channel 0's sound: the longest run,
// with windows of another tone or silence inside it counted as gaps (a run
// ends after 5 such windows).
ToneRun FindTone(const Recording& r, double hz) {
  ToneRun best, current;
  size_t misses = 0, whole_first = 0;
  for (size_t w = 0; w + 1 < r.frames / kWindow; ++w) {
    const double rms = Rms(r, w * kWindow, kWindow, 0);
    const bool hit = rms > 0.02 && ToneLevel(r, w * kWindow, kWindow, 0, hz) > 0.8 * rms;
    if (hit) {
      if (current.windows == 0) current.first = whole_first = w;
      if (misses > 0) {
        ++current.gaps;
        whole_first = w;
      }
      current.windows += misses + 1;
      misses = 0;
      if (w + 1 - whole_first > current.whole_windows) {
        current.whole_first = whole_first;
        current.whole_windows = w + 1 - whole_first;
      }
      if (current.windows > best.windows) best = current;
    } else if (current.windows > 0 && ++misses > 5) {
      current = ToneRun{};
      misses = 0;
    }
  }
  return best;
}

// Frequency over a span by counting rising zero crossings with interpolation.
double Frequency(const Recording& r, size_t from, size_t count, unsigned channel) {
  double first = -1, last = -1;
  unsigned crossings = 0;
  for (size_t i = from + 1; i < from + count && i < r.frames; ++i) {
    const float a = r.At(i - 1, channel), b = r.At(i, channel);
    if (a < 0 && b >= 0) {
      const double t = double(i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0;
}

// Samples by which the right channel lags the left (negative: the left lags).
int InterauralLag(const Recording& r, size_t from, size_t count) {
  int best = 0;
  double best_sum = -1e300;
  for (int lag = -40; lag <= 40; ++lag) {
    double sum = 0;
    for (size_t i = from + 40; i < from + count - 40; ++i) sum += double(r.At(i, 0)) * r.At(size_t(int64_t(i) + lag), 1);
    if (sum > best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  return best;
}

std::string ReadLog() {
  std::ifstream in(g_log, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AudioCapture, TheLogNamesTheLayoutAndTheSoundPlayed) {
  const std::string log = ReadLog();
  const std::string layout = g_channels == 6 ? "] audio: 5.1 output, 6 device channels" : "] audio: stereo output, 2 device channels";
  EXPECT_NE(log.find(layout), std::string::npos) << log;
  EXPECT_NE(log.find("] DbgPrint: sample: sound played, 3 stream callbacks, last packet 9600 bytes, 2 events set"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("XAudio2 unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("] dsound: effects image D:\\dsstdfx.bin, 2 effects"), std::string::npos) << log;
  EXPECT_NE(log.find("] dsound: effects image, reverb 0, effects 0 reverb, 1 filter,"), std::string::npos) << log;
  EXPECT_NE(log.find("] DbgPrint: sample: effects image of 2 effects (filter 400000, "), std::string::npos) << log;
}

TEST(AudioCapture, EachToneHasItsFrequencyLevelLengthAndNoGaps) {
  const Recording r = Load();
  ASSERT_GT(r.frames, size_t(kRate)) << "the recording is shorter than a second";
  struct Tone {
    double hz;
    double seconds;  // how long it plays
    bool right;      // also on the right channel
    double level;    // RMS of the left channel; 0: not checked (the 3D voice)
    double hz_tolerance;  // the moving voice's changing delay shifts its pitch a little
  };
  const Tone tones[] = {{440, 0.3, true, kLevel, 1},  {660, 0.3, true, kLevel, 1},  {1000, 0.3, false, kLevel, 1},
                        {1320, 0.3, true, kLevel, 1}, {1760, 0.2, true, kLevel, 1}, {600, 0.65, true, 0, 3}};
  // The output deepens its queue when the device runs dry; a dropout is
  // allowed for each time it reported that, and nowhere else.
  const std::string log = ReadLog();
  size_t starved = 0;
  for (size_t at = log.find("] audio: output starved"); at != std::string::npos;
       at = log.find("] audio: output starved", at + 1))
    ++starved;
  size_t gaps = 0;
  size_t previous_end = 0;
  for (const Tone& t : tones) {
    const ToneRun run = FindTone(r, t.hz);
    ASSERT_GT(run.windows, 0u) << t.hz << " Hz was not heard";
    const double seconds = double(run.windows) * kWindow / kRate;
    EXPECT_NEAR(seconds, t.seconds, 0.06) << t.hz << " Hz";
    gaps += run.gaps;
    EXPECT_GE(run.first * kWindow, previous_end) << t.hz << " Hz came out of order";
    previous_end = (run.first + run.windows) * kWindow;
    // Measured inside its longest stretch without a dropout, away from the edges.
    ASSERT_GE(run.whole_windows, 8u) << t.hz << " Hz";
    const size_t from = (run.whole_first + 2) * kWindow, count = (run.whole_windows - 4) * kWindow;
    EXPECT_NEAR(Frequency(r, from, count, 0), t.hz, t.hz_tolerance) << t.hz << " Hz";
    if (t.level > 0) {
      EXPECT_NEAR(Rms(r, from, count, 0), t.level, 0.15 * t.level) << t.hz << " Hz";
    }
    const double right = Rms(r, from, count, 1), left = Rms(r, from, count, 0);
    if (t.right) {
      EXPECT_GT(right, 0.5 * left) << t.hz << " Hz is missing on the right";
    } else {
      EXPECT_LT(right, 0.01 * left) << t.hz << " Hz leaks to the right";
    }
    for (unsigned c = 2; c < g_channels; ++c) EXPECT_LT(Rms(r, from, count, c), 1e-3) << t.hz << " Hz on channel " << c;
  }
  if (!g_busy) {
    EXPECT_LE(gaps, starved) << "dropouts the output did not report";
  } else if (gaps > starved) {
    std::printf("capture: %zu dropouts (%zu reported by the output) on an overloaded machine, not held against it\n",
                gaps, starved);
  }
}

TEST(AudioCapture, TheThreeDimensionalVoiceCrossesFromLeftToRight) {
  const Recording r = Load();
  const ToneRun run = FindTone(r, 600);
  ASSERT_GT(run.windows, 20u);
  const size_t span = 10 * kWindow;
  const int early = InterauralLag(r, (run.first + 2) * kWindow, span);
  const int late = InterauralLag(r, (run.first + run.windows - 12) * kWindow, span);
  EXPECT_GE(early, 10) << "on the left, the right ear hears it later";
  EXPECT_LE(late, -10) << "on the right, the left ear hears it later";
}

TEST(AudioCapture, TheReverbTailFollowsTheBurst) {
  const Recording r = Load();
  const ToneRun run = FindTone(r, 800);
  ASSERT_GE(run.windows, 12u) << "the burst was not heard";
  // Windows of 10 ms: the burst is 15 of them from its first.
  auto level = [&](size_t from, size_t windows) {
    double sum = 0;
    for (unsigned c = 0; c < 2; ++c) sum += Rms(r, (run.first + from) * kWindow, windows * kWindow, c);
    return sum / 2;
  };
  ASSERT_GT(r.frames, (run.first + 85) * kWindow) << "the recording ends inside the tail";
  const double burst = level(2, 11), early = level(17, 10), late = level(75, 10);
  EXPECT_GT(early, 0.1 * burst) << "no reverb after the burst";
  EXPECT_LT(early, 0.8 * burst) << "the burst did not end";
  EXPECT_LT(late, 0.5 * early) << "the tail does not decay";
  if (g_channels == 6) {
    // The filter's centre follows the front right, a low-pass of unit gain at 0 Hz.
    const double centre = Rms(r, (run.first + 2) * kWindow, 11 * kWindow, 2);
    const double right = Rms(r, (run.first + 2) * kWindow, 11 * kWindow, 1);
    EXPECT_NEAR(centre, right, 0.2 * right) << "the filter's centre";
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <recording.raw> <channels> <varnix.log> <idle|busy>\n", argv[0]);
    return EndTestProgram(2);
  }
  g_recording = argv[1];
  g_channels = unsigned(std::stoul(argv[2]));
  g_log = argv[3];
  g_busy = std::string(argv[4]) == "busy";
  return EndTestProgram(RUN_ALL_TESTS());
}
