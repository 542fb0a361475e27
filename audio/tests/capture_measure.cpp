#include "audio/tests/capture_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace capture {

const std::vector<Tone>& SampleTones() {
  static const std::vector<Tone> tones = {
      {440, 0.3, true, kLevel, 1, false},  {660, 0.3, true, kLevel, 1, false}, {1000, 0.3, false, kLevel, 1, true},
      {1320, 0.3, true, kLevel, 1, false}, {1760, 0.2, true, kLevel, 1, false}, {600, 0.65, true, 0, 3, true}};
  return tones;
}

namespace {

// A sine of the tones' levels is never silent for two samples in a row:
// 1 ms of silence on every channel is a hole, not a zero crossing.
constexpr size_t kHoleFrames = 48;
constexpr float kSilence = 1e-6f;

struct Span {
  size_t begin, end;  // frames
};

bool SilentFrame(const Recording& r, size_t frame) {
  for (unsigned c = 0; c < r.channels; ++c)
    if (std::fabs(r.At(frame, c)) > kSilence) return false;
  return true;
}

bool SilentWindow(const Recording& r, size_t window) {
  for (size_t i = window * kWindow; i < (window + 1) * kWindow && i < r.frames(); ++i)
    if (!SilentFrame(r, i)) return false;
  return true;
}

// The holes: stretches of silence of kHoleFrames or more with sound before
// and after them. The silence before the first sound and after the last is
// no hole.
std::vector<Span> Holes(const Recording& r) {
  std::vector<Span> holes;
  const size_t n = r.frames();
  size_t f = 0;
  while (f < n && SilentFrame(r, f)) ++f;
  while (f < n) {
    if (!SilentFrame(r, f)) {
      ++f;
      continue;
    }
    const size_t begin = f;
    while (f < n && SilentFrame(r, f)) ++f;
    if (f < n && f - begin >= kHoleFrames) holes.push_back({begin, f});
  }
  return holes;
}

size_t HoleFramesIn(const std::vector<Span>& holes, size_t begin, size_t end) {
  size_t frames = 0;
  for (const Span& hole : holes) {
    const size_t from = std::max(hole.begin, begin), to = std::min(hole.end, end);
    if (from < to) frames += to - from;
  }
  return frames;
}

// The longest part of [from, to) that no hole touches.
Span LongestWithoutHoles(const std::vector<Span>& holes, size_t from, size_t to) {
  Span best{from, from};
  size_t start = from;
  for (const Span& hole : holes) {
    if (hole.end <= from || hole.begin >= to) continue;
    if (hole.begin > start && hole.begin - start > best.end - best.begin) best = {start, hole.begin};
    start = std::max(start, hole.end);
  }
  if (to > start && to - start > best.end - best.begin) best = {start, to};
  return best;
}

// The frames the product played, in order: every frame outside the holes.
std::vector<size_t> PlayedFrames(const Recording& r, const std::vector<Span>& holes) {
  std::vector<size_t> played;
  played.reserve(r.frames());
  size_t next = 0;
  for (const Span& hole : holes) {
    for (size_t f = next; f < hole.begin; ++f) played.push_back(f);
    next = hole.end;
  }
  for (size_t f = next; f < r.frames(); ++f) played.push_back(f);
  return played;
}

double Rms(const Recording& r, size_t from, size_t count, unsigned channel) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < r.frames(); ++i) sum += double(r.At(i, channel)) * r.At(i, channel);
  return std::sqrt(sum / double(count));
}

// The RMS of `count` played frames from the `skip`th played frame on.
double PlayedRms(const Recording& r, const std::vector<size_t>& played, size_t skip, size_t count, unsigned channel) {
  double sum = 0;
  for (size_t i = skip; i < skip + count && i < played.size(); ++i)
    sum += double(r.At(played[i], channel)) * r.At(played[i], channel);
  return std::sqrt(sum / double(count));
}

// Power of one frequency in a span (Goertzel), as an RMS level.
double ToneLevel(const Recording& r, size_t from, size_t count, unsigned channel, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < count && from + i < r.frames(); ++i) {
    const double x = r.At(from + i, channel);
    re += x * std::cos(2 * std::numbers::pi * hz * double(i) / kRate);
    im += x * std::sin(2 * std::numbers::pi * hz * double(i) / kRate);
  }
  return std::sqrt(re * re + im * im) * 2 / double(count) / std::numbers::sqrt2;
}

struct ToneRun {
  size_t first = 0, windows = 0;  // from its first window with the tone to its last
  size_t gaps = 0;         // dropouts: stretches of windows without the tone inside the run
  size_t whole_first = 0;  // the longest stretch without a dropout
  size_t whole_windows = 0;
};

// The windows where `hz` carries most of channel 0's sound: the longest run,
// with windows of silence or of another sound inside it counted as gaps. A
// run ends after 5 windows of another sound; silence (a hole of any length)
// does not end it.
ToneRun FindTone(const Recording& r, double hz) {
  ToneRun best, current;
  size_t misses = 0, foreign = 0, whole_first = 0;
  for (size_t w = 0; w + 1 < r.frames() / kWindow; ++w) {
    const double rms = Rms(r, w * kWindow, kWindow, 0);
    const bool hit = rms > 0.02 && ToneLevel(r, w * kWindow, kWindow, 0, hz) > 0.8 * rms;
    if (hit) {
      if (current.windows == 0) current.first = whole_first = w;
      if (misses > 0) {
        ++current.gaps;
        whole_first = w;
      }
      current.windows += misses + 1;
      misses = foreign = 0;
      if (w + 1 - whole_first > current.whole_windows) {
        current.whole_first = whole_first;
        current.whole_windows = w + 1 - whole_first;
      }
      if (current.windows > best.windows) best = current;
    } else if (current.windows > 0) {
      ++misses;
      if (!SilentWindow(r, w) && ++foreign > 5) {
        current = ToneRun{};
        misses = foreign = 0;
      }
    }
  }
  return best;
}

// Frequency over a span by counting rising zero crossings with interpolation.
double Frequency(const Recording& r, size_t from, size_t count, unsigned channel) {
  double first = -1, last = -1;
  unsigned crossings = 0;
  for (size_t i = from + 1; i < from + count && i < r.frames(); ++i) {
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

}  // namespace

void ExpectTones(const Recording& r, const std::string& log, bool busy) {
  ASSERT_GT(r.frames(), size_t(kRate)) << "the recording is shorter than a second";
  const std::vector<Span> holes = Holes(r);
  size_t starved = 0;
  for (size_t at = log.find("] audio: output starved"); at != std::string::npos;
       at = log.find("] audio: output starved", at + 1))
    ++starved;
  size_t gaps = 0;
  size_t previous_end = 0;
  for (const Tone& t : SampleTones()) {
    const ToneRun run = FindTone(r, t.hz);
    ASSERT_GT(run.windows, 0u) << t.hz << " Hz was not heard";
    const size_t begin = run.first * kWindow, end = (run.first + run.windows) * kWindow;
    const double span = double(end - begin) / kRate;
    const double played = double(end - begin - HoleFramesIn(holes, begin, end)) / kRate;
    if (t.game_timed) {
      EXPECT_GE(t.seconds, played - 0.06) << t.hz << " Hz, played for at least its span less the holes in it";
      EXPECT_LE(t.seconds, span + 0.06) << t.hz << " Hz, played for at most its span";
    } else {
      EXPECT_NEAR(played, t.seconds, 0.06) << t.hz << " Hz, played for its span of " << span << " s less the holes in it";
    }
    gaps += run.gaps;
    EXPECT_GE(begin, previous_end) << t.hz << " Hz came out of order";
    previous_end = end;
    // Measured inside its longest stretch without a dropout or a hole (one
    // shorter than a window can leave the windows around it with the tone,
    // and moves the crossings after it), away from the edges.
    const Span whole = LongestWithoutHoles(holes, run.whole_first * kWindow,
                                           (run.whole_first + run.whole_windows) * kWindow);
    ASSERT_GE(whole.end - whole.begin, 8 * kWindow) << t.hz << " Hz";
    const size_t from = whole.begin + 2 * kWindow, count = whole.end - whole.begin - 4 * kWindow;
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
    for (unsigned c = 2; c < r.channels; ++c) EXPECT_LT(Rms(r, from, count, c), 1e-3) << t.hz << " Hz on channel " << c;
  }
  if (!busy) {
    EXPECT_LE(gaps, starved) << "dropouts the output did not report";
  } else if (gaps > starved) {
    std::printf("capture: %zu dropouts (%zu reported by the output) on an overloaded machine, not held against it\n",
                gaps, starved);
  }
}

void ExpectCrossing(const Recording& r) {
  const ToneRun run = FindTone(r, 600);
  ASSERT_GT(run.windows, 20u);
  const size_t span = 10 * kWindow;
  const int early = InterauralLag(r, (run.first + 2) * kWindow, span);
  const int late = InterauralLag(r, (run.first + run.windows - 12) * kWindow, span);
  EXPECT_GE(early, 10) << "on the left, the right ear hears it later";
  EXPECT_LE(late, -10) << "on the right, the left ear hears it later";
}

void ExpectReverb(const Recording& r) {
  const ToneRun run = FindTone(r, kBurstHz);
  ASSERT_GE(run.windows, 12u) << "the burst was not heard";
  // In windows of 10 ms of what the product played, from the burst's first:
  // the burst is 15 of them.
  const std::vector<size_t> played = PlayedFrames(r, Holes(r));
  const size_t start = size_t(std::lower_bound(played.begin(), played.end(), run.first * kWindow) - played.begin());
  ASSERT_GT(played.size(), start + 85 * kWindow) << "the recording ends inside the tail";
  auto level = [&](size_t from, size_t windows, unsigned channel) {
    return PlayedRms(r, played, start + from * kWindow, windows * kWindow, channel);
  };
  auto front = [&](size_t from, size_t windows) { return (level(from, windows, 0) + level(from, windows, 1)) / 2; };
  const double burst = front(2, 11), early = front(17, 10), late = front(75, 10);
  EXPECT_GT(early, 0.1 * burst) << "no reverb after the burst";
  EXPECT_LT(early, 0.8 * burst) << "the burst did not end";
  EXPECT_LT(late, 0.5 * early) << "the tail does not decay";
  if (r.channels == 6) {
    // The filter's centre follows the front right, a low-pass of unit gain at 0 Hz.
    const double centre = level(2, 11, 2), right = level(2, 11, 1);
    EXPECT_NEAR(centre, right, 0.2 * right) << "the filter's centre";
  }
}

}  // namespace capture
