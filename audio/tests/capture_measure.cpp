#include "audio/tests/capture_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace capture {

const std::vector<Tone>& SampleTones() {
  static const std::vector<Tone> tones = {
      {440, 0.3, true, kLevel, 1, false},  {660, 0.3, true, kLevel, 1, false}, {1000, 0.3, false, kLevel, 1, true},
      {1320, 0.3, true, kLevel, 1, false}, {1760, 0.2, true, kLevel, 1, false}, {600, 0.65, true, 0, 3, true}};
  return tones;
}

namespace {

// A sine of the tones' levels is never silent for two samples in a row:
// 1 ms of silence on every channel is a gap, not a zero crossing.
constexpr size_t kHoleFrames = 48;
constexpr float kSilence = 1e-6f;
// The first sound: a sample above this.
constexpr float kSound = 1e-3f;
// Values this small may reach the device as zero.
constexpr float kTiny = 1e-20f;
// How far a sample of the recording may stray from the product's: the
// device's float path gives back each sample as it was handed over, the
// levels of its layout rounded as floats are.
constexpr float kStray = 1e-6f, kStrayPart = 1e-5f;
// A hole the output's running dry made lies before a packet's first frame,
// give or take the device's resampling (or less than a packet before it).
constexpr size_t kPacketSlack = 8;
// The most of the product's stream the recorder may drop at one hole, and
// the frames of the recording after the hole that must show where it
// resumed.
constexpr size_t kMostDropped = 9600;
constexpr size_t kResumeFrames = 32, kFewestResumeFrames = 4;

struct Span {
  size_t begin, end;  // frames
};

// Every channel, where a channel may be named.
constexpr unsigned kEvery = ~0u;

const char* ChannelName(unsigned channel) {
  static const char* const kNames[] = {"left", "right", "centre", "LFE", "back left", "back right"};
  return channel < 6 ? kNames[channel] : "?";
}

// Silent on `channel`, or on every channel.
bool SilentFrame(const Recording& r, size_t frame, unsigned channel = kEvery) {
  if (channel != kEvery) return std::fabs(r.At(frame, channel)) <= kSilence;
  for (unsigned c = 0; c < r.channels; ++c)
    if (std::fabs(r.At(frame, c)) > kSilence) return false;
  return true;
}

bool SilentWindow(const Recording& r, size_t window) {
  for (size_t i = window * kWindow; i < (window + 1) * kWindow && i < r.frames(); ++i)
    if (!SilentFrame(r, i)) return false;
  return true;
}

bool Zero(float x) { return std::fabs(x) < kTiny; }

bool ZeroFrame(const Recording& r, size_t frame) {
  for (unsigned c = 0; c < r.channels; ++c)
    if (!Zero(r.At(frame, c))) return false;
  return true;
}

// A sample of the recording is the product's: silent where it is (or
// both below silence), the same elsewhere.
bool SameSample(float a, float b) {
  if (Zero(a) != Zero(b)) return false;
  return std::fabs(a - b) <= kStray + kStrayPart * std::fabs(b) || std::max(std::fabs(a), std::fabs(b)) <= kSilence;
}

// The recording's frame i is the product's frame j.
bool Same(const Recording& r, size_t i, const Recording& s, size_t j) {
  for (unsigned c = 0; c < r.channels; ++c)
    if (!SameSample(r.At(i, c), s.At(j, c))) return false;
  return true;
}

// The recording goes on `dropped` frames further on in the product's stream
// than frame j: its next frames up to the next hole (two silent frames; a
// sound may cross zero on every channel at once) are the product's from
// there, at most kResumeFrames and at least kFewestResumeFrames of them.
// False when they are nowhere near.
bool Resumes(const Recording& r, size_t i, const Recording& s, size_t j, size_t& dropped) {
  size_t n = 0;
  while (n < kResumeFrames && i + n < r.frames() &&
         !(ZeroFrame(r, i + n) && (i + n + 1 == r.frames() || ZeroFrame(r, i + n + 1))))
    ++n;
  if (n < kFewestResumeFrames && i + n < r.frames()) return false;
  for (size_t d = 1; d <= kMostDropped && j + d + n <= s.frames(); ++d) {
    size_t k = 0;
    while (k < n && Same(r, i + k, s, j + d + k)) ++k;
    if (k == n) {
      dropped = d;
      return true;
    }
  }
  return false;
}

size_t FirstSound(const Recording& r) {
  for (size_t f = 0; f < r.frames(); ++f)
    for (unsigned c = 0; c < r.channels; ++c)
      if (std::fabs(r.At(f, c)) > kSound) return f;
  return r.frames();
}

// Sound (above silence) somewhere in [from, to) of the product's stream.
bool SoundIn(const Recording& r, size_t from, size_t to) {
  for (size_t f = from; f < to && f < r.frames(); ++f)
    if (!SilentFrame(r, f)) return true;
  return false;
}

// The silences of kHoleFrames or more inside [from, to) on `channel` (or on
// every channel), with sound before and after them inside it.
std::vector<Span> Silences(const Recording& r, size_t from, size_t to, unsigned channel = kEvery) {
  std::vector<Span> silences;
  to = std::min(to, r.frames());
  size_t f = from;
  while (f < to && SilentFrame(r, f, channel)) ++f;
  while (f < to) {
    if (!SilentFrame(r, f, channel)) {
      ++f;
      continue;
    }
    const size_t begin = f;
    while (f < to && SilentFrame(r, f, channel)) ++f;
    if (f < to && f - begin >= kHoleFrames) silences.push_back({begin, f});
  }
  return silences;
}

// The longest part of [from, to) that no silence touches.
Span LongestWithoutSilence(const std::vector<Span>& silences, size_t from, size_t to) {
  Span best{from, from};
  size_t start = from;
  for (const Span& silence : silences) {
    if (silence.end <= from || silence.begin >= to) continue;
    if (silence.begin > start && silence.begin - start > best.end - best.begin) best = {start, silence.begin};
    start = std::max(start, silence.end);
  }
  if (to > start && to - start > best.end - best.begin) best = {start, to};
  return best;
}

double Rms(const Recording& r, size_t from, size_t count, unsigned channel) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < r.frames(); ++i) sum += double(r.At(i, channel)) * r.At(i, channel);
  return std::sqrt(sum / double(count));
}

double Seconds(size_t frames) { return double(frames) / kRate; }
// Whole milliseconds, for the failures' text.
long Ms(size_t frames) { return std::lround(Seconds(frames) * 1000); }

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

// `hz` carries most of window w's sound on `channel`.
bool Carries(const Recording& r, size_t w, unsigned channel, double hz) {
  const double rms = Rms(r, w * kWindow, kWindow, channel);
  return rms > 0.02 && ToneLevel(r, w * kWindow, kWindow, channel, hz) > 0.8 * rms;
}

// The windows where `hz` carries most of channel 0's sound: the longest run,
// with windows of silence or of another sound inside it counted as gaps. A
// run ends after 5 windows of another sound; silence (a hole of any length)
// does not end it.
ToneRun FindTone(const Recording& r, double hz) {
  ToneRun best, current;
  size_t misses = 0, foreign = 0, whole_first = 0;
  for (size_t w = 0; w + 1 < r.frames() / kWindow; ++w) {
    if (Carries(r, w, 0, hz)) {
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

Heard Hear(const Recording& recording, const Product& product) {
  Heard heard;
  heard.played.channels = recording.channels;
  const Recording& s = product.stream;
  const Recording& r = recording;
  if (s.channels != r.channels) {
    heard.mismatch = "the output's device had " + std::to_string(s.channels) + " channels, the recording has " +
                     std::to_string(r.channels);
  }
  const size_t r0 = FirstSound(r), s0 = FirstSound(s);
  if (heard.mismatch.empty() && s0 == s.frames()) heard.mismatch = "the output handed over no sound";
  if (heard.mismatch.empty() && r0 == r.frames()) heard.mismatch = "the recording holds no sound";
  if (!heard.mismatch.empty()) {
    heard.played = recording;
    return heard;
  }
  // From the first sound of each on: every frame of the recording is the
  // product's next one, or silence put in before it; and now and then the
  // recording goes on a little further on in the product's stream.
  size_t i = r0, j = s0, dropped = 0;
  bool open = false;
  while (i < r.frames() && j < s.frames()) {
    if (Same(r, i, s, j)) {
      ++i, ++j;
      open = false;
    } else if (ZeroFrame(r, i)) {
      if (!open) heard.holes.push_back({j, i, 0, 0, false});
      ++heard.holes.back().frames;
      open = true;
      ++i;
    } else if (Resumes(r, i, s, j, dropped)) {
      if (!open) heard.holes.push_back({j, i, 0, 0, false});
      heard.holes.back().lost += dropped;
      j += dropped;
      open = false;
    } else {
      unsigned c = 0;
      while (c + 1 < r.channels && SameSample(r.At(i, c), s.At(j, c))) ++c;
      char text[256];
      std::snprintf(text, sizeof text,
                    "at %.4f s of the recording (frame %zu; frame %zu of the output's stream) channel %u has %.6g "
                    "where the output handed over %.6g",
                    Seconds(i), i, j, c, double(r.At(i, c)), double(s.At(j, c)));
      heard.mismatch = text;
      break;
    }
  }
  // Silence to the recording's end is no hole: the product stopped there.
  if (open && i == r.frames()) heard.holes.pop_back();
  // Sound past the end of the output's record: the record misses what the
  // output handed over after it.
  if (heard.mismatch.empty() && j == s.frames() && SoundIn(r, i, r.frames())) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "the recording goes on with sound at %.4f s, past the end of the output's record%s", Seconds(i),
                  product.full ? ", whose memory was full" : "");
    heard.mismatch = text;
  }
  // A hole before a packet that came to a device with no other queued is
  // the output's: it ran dry there. The hole may begin a little before that
  // packet: a sound server that plays whole blocks of its own keeps back what
  // it has of the packet before, less than a packet, until it has more
  // (PulseAudio's null sink, once its blocks no longer fell on the packets,
  // after it had dropped a little of the stream).
  // (The first packet always comes to an empty device.)
  for (Hole& hole : heard.holes) {
    if (hole.frames == 0) continue;
    const auto packet =
        std::lower_bound(product.packets.begin() + 1, product.packets.end(), hole.at,
                         [](const ProductPacket& p, size_t at) { return p.first + kPacketSlack < at; });
    if (packet != product.packets.end() && packet->first < hole.at + kWindow && packet->queued_after <= 1) {
      hole.products = true;
      hole.packet = size_t(packet - product.packets.begin());
    }
  }
  // What the product made heard: the recording less the recorder's holes,
  // with what the recorder dropped at them put back from the product's
  // stream.
  auto copy = [&](const Recording& from, size_t first, size_t end) {
    heard.played.samples.insert(heard.played.samples.end(), from.samples.begin() + long(first * from.channels),
                                from.samples.begin() + long(end * from.channels));
  };
  size_t next = 0;
  for (const Hole& hole : heard.holes) {
    if (hole.products) {
      copy(r, next, hole.recorded + hole.frames);
    } else {
      copy(r, next, hole.recorded);
      if (hole.frames) heard.recorder_holes.push_back({heard.played.frames(), hole.frames});
    }
    copy(s, hole.at, hole.at + hole.lost);
    next = hole.recorded + hole.frames;
  }
  copy(r, next, r.frames());
  return heard;
}

void ExpectWhole(const Heard& heard, const Product& product) {
  EXPECT_EQ(heard.mismatch, "") << "the recording is not what the output handed over";
  const Recording& s = product.stream;
  for (const Hole& hole : heard.holes) {
    if (!hole.products || !SoundIn(s, hole.at >= kWindow ? hole.at - kWindow : 0, hole.at) ||
        !SoundIn(s, hole.at, hole.at + kWindow))
      continue;
    const ProductPacket &packet = product.packets[hole.packet], &before = product.packets[hole.packet - 1];
    ADD_FAILURE() << "the output ran dry inside a sound: " << Ms(hole.frames) << " ms of silence at "
                  << Seconds(hole.at) << " s of its stream (" << Seconds(hole.recorded)
                  << " s of the recording), where its packet came to a device with " << packet.queued_after - 1
                  << " other packets queued, " << (packet.microseconds - before.microseconds + 500) / 1000
                  << " ms after the packet before it";
  }
  for (size_t k = 1; k < product.packets.size(); ++k) {
    const ProductPacket &before = product.packets[k - 1], &packet = product.packets[k];
    if (packet.mix > before.mix + 1)
      ADD_FAILURE() << "the output threw away " << packet.mix - before.mix - 1 << " mixed packets before "
                    << Seconds(packet.first) << " s of its stream";
  }
  // What the device did not take of a packet is cut out of the stream: the
  // sound on either side of the cut jumps.
  for (const ProductPacket& packet : product.packets) {
    if (packet.frames < kWindow && SoundIn(s, packet.first, packet.first + packet.frames + kWindow))
      ADD_FAILURE() << "the output handed over only " << packet.frames << " of a packet's " << kWindow
                    << " frames inside a sound, at " << Seconds(packet.first) << " s of its stream";
  }
  for (const ProductLoss& loss : product.losses) {
    const size_t queue = loss.at - std::min<size_t>(loss.at, loss.queued * kWindow);
    if (SoundIn(s, queue, loss.at) ||
        (SoundIn(s, queue >= kWindow ? queue - kWindow : 0, queue) && SoundIn(s, loss.at, loss.at + kWindow)))
      ADD_FAILURE() << "the output lost its device inside a sound, at " << Seconds(loss.at)
                    << " s of its stream, with " << loss.queued << " packets queued";
  }
}

void ExpectTones(const Heard& heard) {
  const Recording& r = heard.played;
  ASSERT_GT(r.frames(), size_t(kRate)) << "the recording is shorter than a second";
  size_t previous_end = 0;
  for (const Tone& t : SampleTones()) {
    const ToneRun run = FindTone(r, t.hz);
    ASSERT_GT(run.windows, 0u) << t.hz << " Hz was not heard";
    const size_t begin = run.first * kWindow, end = (run.first + run.windows) * kWindow;
    const double played = Seconds(end - begin);
    // On each channel it has: a silence in its first or last window is its
    // start or end; a window inside without it is a dropout.
    for (unsigned c = 0; c < (t.right ? 2u : 1u); ++c) {
      // The left channel's dropouts are the run's own gaps.
      size_t dropouts = run.gaps;
      if (c > 0) {
        dropouts = 0;
        bool carried = true;
        for (size_t w = run.first + 1; w + 1 < run.first + run.windows; ++w) {
          const bool carries = Carries(r, w, c, t.hz);
          if (carried && !carries) ++dropouts;
          carried = carries;
        }
      }
      EXPECT_EQ(dropouts, 0u) << t.hz << " Hz has dropouts (stretches of 10 ms without it) on the "
                              << ChannelName(c) << " channel";
      for (const Span& silence : Silences(r, begin + kWindow, end - kWindow, c))
        ADD_FAILURE() << t.hz << " Hz stops for " << Ms(silence.end - silence.begin) << " ms on the "
                      << ChannelName(c) << " channel at " << Seconds(silence.begin) << " s of what was played";
    }
    if (t.game_timed) {
      size_t waited = 0;
      for (const Heard::Span& hole : heard.recorder_holes)
        if (hole.at >= begin && hole.at <= end) waited += hole.frames;
      EXPECT_LE(played, t.seconds + 0.06) << t.hz << " Hz, played for at most its time and the game's lateness";
      EXPECT_GE(played + Seconds(waited), t.seconds - 0.06)
          << t.hz << " Hz, played for its time less the recorder's holes in it (" << Seconds(waited) << " s)";
    } else {
      EXPECT_NEAR(played, t.seconds, 0.025) << t.hz << " Hz, played for its length";
    }
    EXPECT_GE(begin, previous_end) << t.hz << " Hz came out of order";
    previous_end = end;
    // Measured inside its longest stretch without a dropout or a silence,
    // away from the edges.
    const Span whole = LongestWithoutSilence(Silences(r, begin, end), run.whole_first * kWindow,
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
}

void ExpectCrossing(const Heard& heard) {
  const Recording& r = heard.played;
  const ToneRun run = FindTone(r, 600);
  ASSERT_GT(run.windows, 20u);
  const size_t span = 10 * kWindow;
  const int early = InterauralLag(r, (run.first + 2) * kWindow, span);
  const int late = InterauralLag(r, (run.first + run.windows - 12) * kWindow, span);
  EXPECT_GE(early, 10) << "on the left, the right ear hears it later";
  EXPECT_LE(late, -10) << "on the right, the left ear hears it later";
}

void ExpectReverb(const Heard& heard) {
  const Recording& r = heard.played;
  const ToneRun run = FindTone(r, kBurstHz);
  ASSERT_GE(run.windows, 12u) << "the burst was not heard";
  // In windows of 10 ms from the burst's first: the burst is 15 of them.
  const size_t start = run.first * kWindow;
  ASSERT_GT(r.frames(), start + 85 * kWindow) << "the recording ends inside the tail";
  auto level = [&](size_t from, size_t windows, unsigned channel) {
    return Rms(r, start + from * kWindow, windows * kWindow, channel);
  };
  auto front = [&](size_t from, size_t windows) { return (level(from, windows, 0) + level(from, windows, 1)) / 2; };
  const double burst = front(2, 11), early = front(17, 10), late = front(75, 10);
  EXPECT_GT(early, 0.1 * burst) << "no reverb after the burst";
  EXPECT_LT(early, 0.8 * burst) << "the burst did not end";
  EXPECT_LT(late, 0.5 * early) << "the tail does not decay";
  // On each channel they reach (the front pair; with six channels also the
  // filter's centre and the reverb's back pair), the burst and its tail go on
  // without a gap while they are above 2 % of their loudest there.
  const std::vector<unsigned> reached =
      r.channels == 6 ? std::vector<unsigned>{0, 1, 2, 4, 5} : std::vector<unsigned>{0, 1};
  for (unsigned c : reached) {
    std::vector<double> levels(std::min<size_t>(300, (r.frames() - start) / kWindow));
    for (size_t w = 0; w < levels.size(); ++w) levels[w] = level(w, 1, c);
    const double loudest = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
    size_t tail_end = 0;
    for (size_t w = 0; w < levels.size(); ++w)
      if (levels[w] > 0.02 * loudest) tail_end = w + 1;
    for (const Span& silence : Silences(r, start, start + tail_end * kWindow, c))
      ADD_FAILURE() << "the burst and its reverb tail stop for " << Ms(silence.end - silence.begin) << " ms on the "
                    << ChannelName(c) << " channel at " << Seconds(silence.begin - start)
                    << " s after the burst's start";
  }
  if (r.channels == 6) {
    // The filter's centre follows the front right, a low-pass of unit gain at 0 Hz.
    const double centre = level(2, 11, 2), right = level(2, 11, 1);
    EXPECT_NEAR(centre, right, 0.2 * right) << "the filter's centre";
  }
}

}  // namespace capture
