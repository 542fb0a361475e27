// The capture's measurements on recordings made here: the sample's sound as
// it should be, with holes of silence inside its tones and its reverb tail
// (as a busy machine's sound server makes them), and with a tone the
// product itself cut short or stretched.
#include "audio/tests/capture_measure.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using capture::kRate;

// A hole of silence inside a sound, at `at` seconds of what the product
// played from the sound's start: what follows comes that much later, or
// (`lost`) as much of the sound is not played, as when the device stood
// still before the mixer made it.
struct Hole {
  double hz, at, seconds;
  bool lost = false;
};

struct Fixture {
  unsigned channels = 2;
  double changed_hz = 0, changed_seconds = 0;  // one tone played for another length
  double tail = 0.4;                           // the reverb tail's first level, of the burst's
  std::vector<Hole> holes;
};

// What the product plays: after 0.5 s of silence each tone at the level the
// analysis expects, 0.1 s of silence after each; the 3D voice with the right
// ear 20 samples late at its start and the left ear at its end; the burst on
// the front (and the filter's centre) and a tail decaying from `tail` of its
// level. Then the holes are put in, each pushing what follows it later or
// taking the place of as much sound.
capture::Recording Make(const Fixture& f) {
  const double amplitude = capture::kLevel * std::numbers::sqrt2;
  std::vector<float> played;  // interleaved
  std::vector<std::pair<double, size_t>> starts;  // each sound's frequency and first frame
  auto frames = [&] { return played.size() / f.channels; };
  auto silence = [&](double seconds) { played.resize(played.size() + size_t(seconds * kRate) * f.channels); };
  auto sine = [](double hz, double t) { return std::sin(2 * std::numbers::pi * hz * t); };
  silence(0.5);
  for (const capture::Tone& tone : capture::SampleTones()) {
    const double seconds = tone.hz == f.changed_hz ? f.changed_seconds : tone.seconds;
    const size_t n = size_t(seconds * kRate);
    starts.push_back({tone.hz, frames()});
    for (size_t i = 0; i < n; ++i) {
      const double t = double(i) / kRate;
      const double delay = tone.level > 0 ? 0 : (20 - 40 * double(i) / double(n)) / kRate;
      std::vector<float> frame(f.channels);
      frame[0] = float(amplitude * sine(tone.hz, t));
      if (tone.right) frame[1] = float(amplitude * sine(tone.hz, t - delay));
      played.insert(played.end(), frame.begin(), frame.end());
    }
    silence(0.1);
  }
  starts.push_back({capture::kBurstHz, frames()});
  for (size_t i = 0; i < size_t(1.15 * kRate); ++i) {
    const double t = double(i) / kRate;
    const double level = t < capture::kBurstSeconds ? 1 : f.tail * std::exp(-(t - capture::kBurstSeconds) / 0.25);
    std::vector<float> frame(f.channels);
    frame[0] = frame[1] = float(amplitude * level * sine(capture::kBurstHz, t));
    if (f.channels == 6) frame[2] = frame[1];
    played.insert(played.end(), frame.begin(), frame.end());
  }
  silence(0.3);

  capture::Recording r;
  r.channels = f.channels;
  r.samples = played;
  // From the last hole to the first, so that each hole's place is still
  // where the sound put it.
  for (auto h = f.holes.rbegin(); h != f.holes.rend(); ++h) {
    size_t at = 0;
    for (const auto& [hz, first] : starts)
      if (hz == h->hz) at = first + size_t(h->at * kRate);
    const auto place = r.samples.begin() + long(at * f.channels);
    const size_t count = size_t(h->seconds * kRate) * f.channels;
    if (h->lost) {
      std::fill(place, place + long(count), 0.0f);
    } else {
      r.samples.insert(place, count, 0.0f);
    }
  }
  return r;
}

// Holes as a busy machine's recordings had them: longer than 50 ms (which
// ended a tone's run, so that the tone measured short), shorter ones that
// together stretched a tone, ones of a few milliseconds across two windows
// that both still hold the tone (which moved the zero crossings: 660 Hz
// read as 635), ones in the tones the game stops by its clock that took the
// place of their sound (86 ms of the 3D voice's 0.65 s), and one over the
// part of the reverb tail that is measured first.
const std::vector<Hole> kRecorderHoles = {
    {440, 0.1, 0.08},          {660, 0.08, 0.04},        {660, 0.2, 0.04},         {660, 0.1253, 0.008},
    {1000, 0.15, 0.03, true},  {1320, 0.1, 0.03},        {1320, 0.2041, 0.003},    {600, 0.3, 0.05, true},
    {600, 0.45, 0.035, true},  {capture::kBurstHz, 0.16, 0.12}};

// Every failure the three checks report, one per line.
std::string Failures(const capture::Recording& r, const std::string& log, bool busy) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    capture::ExpectTones(r, log, busy);
    capture::ExpectCrossing(r);
    capture::ExpectReverb(r);
  }
  std::string text;
  for (int i = 0; i < results.size(); ++i) text += std::string(results.GetTestPartResult(i).message()) + "\n";
  return text;
}

TEST(CaptureMeasure, JudgesWhatTheProductPlayedThroughTheRecordersHoles) {
  struct Case {
    const char* name;
    Fixture fixture;
    bool busy;
    const char* failure;  // a part of the failures' text; null: none
  } cases[] = {
      {"correct, no holes", {}, false, nullptr},
      {"correct, with the recorder's holes", {6, 0, 0, 0.4, kRecorderHoles}, true, nullptr},
      {"holes the output did not report, the machine not busy", {2, 0, 0, 0.4, kRecorderHoles}, false,
       "dropouts the output did not report"},
      {"a tone cut short", {2, 1000, 0.2, 0.4, kRecorderHoles}, true, "1000 Hz, played for at most its span"},
      {"a tone stretched", {2, 1320, 0.4, 0.4, kRecorderHoles}, true, "1320 Hz, played for"},
      {"part of a buffer's tone lost", {2, 0, 0, 0.4, {{440, 0.1, 0.08, true}}}, true, "440 Hz, played for"},
      {"no reverb tail", {2, 0, 0, 0, kRecorderHoles}, true, "no reverb after the burst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failures = Failures(Make(c.fixture), "", c.busy);
    if (c.failure) {
      EXPECT_NE(failures.find(c.failure), std::string::npos) << failures;
    } else {
      EXPECT_EQ(failures, "");
    }
  }
}

}  // namespace
