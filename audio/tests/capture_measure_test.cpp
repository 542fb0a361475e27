// The capture's measurements on recordings made here, each beside the
// output's record of the stream it handed over: the sample's sound as it
// should be, with the holes a busy machine's sound server makes where the
// output had handed its packets over in time; and with the product's own
// faults (the output running dry inside a sound, packets thrown away or
// handed over in part, the device lost, a silence handed over on every
// channel or on one, a tone cut short or stretched), each of which fails.
#include "audio/tests/capture_measure.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "audio/output_record.h"
#include "host/tests/temp_folder.h"

namespace {

using capture::kRate;
using capture::kWindow;

// Something that happens at `at` seconds into the sound of `hz`, for
// `seconds`.
struct Event {
  enum Kind {
    kRecorder,  // the device stood still: silence in the recording, the output's packets all in time
    kStall,     // the output ran dry before the packet there: silence in the recording
    kStallHeldBack,  // the same, the sound server holding back the packet before's last 47 frames until after it
    kThrownAway,  // the output mixed that much and threw it away
    kSilenced,    // the output handed that much over silent, or at `level` (on `channel` alone, if one is named)
    kShort,       // the device took only that much of the packet there
    kLost,        // the device was lost with the 3 packets before there: that long of silence, then a new device
  } kind;
  double hz, at, seconds;
  int channel = -1;
  float level = 0;
};

constexpr uint32_t kLostQueue = 3;

struct Fixture {
  unsigned channels = 2;
  double changed_hz = 0, changed_seconds = 0;  // one tone played for another length
  double tail = 0.4;                           // the reverb tail's first level, of the burst's
  std::vector<Event> events;
};

bool GameTimed(double hz) {
  for (const capture::Tone& tone : capture::SampleTones())
    if (tone.hz == hz) return tone.game_timed;
  return false;
}

// The output's stream: after 0.5 s of silence each tone at the level the
// analysis expects, 0.1 s of silence after each; the 3D voice with the right
// ear 20 samples late at its start and the left ear at its end; the burst on
// the front (and the filter's centre) and a tail decaying from `tail` of its
// level (also on the back pair, at half the level); then 0.3 s of silence. A
// tone the game stops by its own clock plays for as much less as the device
// stood still or the output stalled inside it; a packet the device took in
// part cuts the rest of it out of the sound, which jumps there. Each sound
// starts on a packet. Then the recording: the stream with the recorder's and
// the stalls' silences put in, a lost device's queue taken out and its
// silence put in, after 0.2 s of the recorder's own start, and without the
// output's last 0.1 s, which the device never played.
struct Made {
  capture::Product product;
  capture::Recording recording;
};

Made Make(const Fixture& f) {
  const double amplitude = capture::kLevel * std::numbers::sqrt2;
  std::vector<float> stream;  // interleaved
  auto frames = [&] { return stream.size() / f.channels; };
  auto silence = [&](double seconds) { stream.resize(stream.size() + size_t(seconds * kRate) * f.channels); };
  auto sine = [](double hz, double t) { return std::sin(2 * std::numbers::pi * hz * t); };
  struct Put {
    size_t at, frames;
    Event::Kind kind;
    int channel;
    float level;
  };
  std::vector<Put> puts;  // where the events land in the stream
  std::vector<std::pair<size_t, size_t>> cuts;  // the frames of the sound being made that the device did not take
  auto place = [&](double hz, size_t first, size_t& length) {
    cuts.clear();
    for (const Event& e : f.events) {
      if (e.hz != hz) continue;
      size_t at = first + size_t(e.at * kRate);
      if (e.kind != Event::kRecorder) at = at / kWindow * kWindow;  // the output's faults fall on packets
      const size_t n = size_t(e.seconds * kRate);
      puts.push_back({at, n, e.kind, e.channel, e.level});
      const bool stall = e.kind == Event::kStall || e.kind == Event::kStallHeldBack;
      if ((GameTimed(hz) && (e.kind == Event::kRecorder || stall)) || e.kind == Event::kThrownAway)
        length -= std::min(length, n);
      if (e.kind == Event::kShort) cuts.push_back({at - first + n, at - first + kWindow});
    }
  };
  auto taken = [&](size_t i) {
    for (const auto& [from, to] : cuts)
      if (i >= from && i < to) return false;
    return true;
  };
  silence(0.5);
  for (const capture::Tone& tone : capture::SampleTones()) {
    size_t n = size_t((tone.hz == f.changed_hz ? f.changed_seconds : tone.seconds) * kRate);
    const size_t first = frames();
    place(tone.hz, first, n);
    for (size_t i = 0; i < n; ++i) {
      if (!taken(i)) continue;
      const double t = double(i) / kRate;
      const double delay = tone.level > 0 ? 0 : (20 - 40 * double(i) / double(n)) / kRate;
      std::vector<float> frame(f.channels);
      frame[0] = float(amplitude * sine(tone.hz, t));
      if (tone.right) frame[1] = float(amplitude * sine(tone.hz, t - delay));
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    silence(0.1);
  }
  {
    size_t n = size_t(1.15 * kRate);
    place(capture::kBurstHz, frames(), n);
    for (size_t i = 0; i < n; ++i) {
      if (!taken(i)) continue;
      const double t = double(i) / kRate;
      const double level = t < capture::kBurstSeconds ? 1 : f.tail * std::exp(-(t - capture::kBurstSeconds) / 0.25);
      std::vector<float> frame(f.channels);
      frame[0] = frame[1] = float(amplitude * level * sine(capture::kBurstHz, t));
      if (f.channels == 6) {
        frame[2] = frame[1];
        if (t >= capture::kBurstSeconds) frame[4] = frame[5] = 0.5f * frame[0];
      }
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
  }
  silence(0.3);

  Made m;
  m.product.stream.channels = m.recording.channels = f.channels;
  // Silenced packets are handed over silent; a sound thrown away made its
  // tone shorter above, and skips the numbers of its mixes.
  for (const Put& put : puts) {
    if (put.kind != Event::kSilenced) continue;
    for (size_t i = put.at; i < put.at + put.frames; ++i)
      for (unsigned c = 0; c < f.channels; ++c)
        if (put.channel < 0 || unsigned(put.channel) == c) stream[i * f.channels + c] *= put.level;
  }
  uint32_t mix = 7;  // mixes before the device opened
  for (size_t first = 0, k = 0; first < frames(); ++k) {
    capture::ProductPacket packet{first, mix++, 3, uint64_t(k) * 10000, 60};
    for (const Put& put : puts) {
      if (put.at != packet.first) continue;
      if (put.kind == Event::kStall || put.kind == Event::kStallHeldBack || put.kind == Event::kLost)
        packet.queued_after = 1;
      if (put.kind == Event::kThrownAway) packet.mix = (mix += uint32_t(put.frames / kWindow)) - 1;
      if (put.kind == Event::kShort) packet.frames = put.frames;
      if (put.kind == Event::kLost) m.product.losses.push_back({put.at, kLostQueue});
    }
    m.product.packets.push_back(packet);
    first += packet.frames;
  }
  stream.resize(m.product.packets.back().first * f.channels + m.product.packets.back().frames * f.channels);
  m.product.stream.samples = stream;
  // The recording, from the last silence put in to the first, so that each
  // one's place is still where the stream put it.
  std::vector<float> recorded = stream;
  recorded.resize(recorded.size() - size_t(0.1 * kRate) * f.channels);
  std::sort(puts.begin(), puts.end(), [](const Put& a, const Put& b) { return a.at > b.at; });
  for (const Put& put : puts) {
    size_t at = put.at;
    if (put.kind == Event::kLost) {
      at -= kLostQueue * kWindow;
      recorded.erase(recorded.begin() + long(at * f.channels), recorded.begin() + long(put.at * f.channels));
    }
    if (put.kind == Event::kStallHeldBack) at -= 47;
    if (put.kind == Event::kRecorder || put.kind == Event::kStall || put.kind == Event::kStallHeldBack ||
        put.kind == Event::kLost)
      recorded.insert(recorded.begin() + long(at * f.channels), put.frames * f.channels, 0.0f);
  }
  recorded.insert(recorded.begin(), size_t(0.2 * kRate) * f.channels, 0.0f);
  m.recording.samples = recorded;
  return m;
}

// Holes as a busy machine's recordings had them: longer than 50 ms, shorter
// ones that together stretched a tone, ones of a few milliseconds across
// two windows that both still hold the tone, ones on a packet's first frame,
// ones in the tones the game stops by its clock (which play that much less),
// and one over the part of the reverb tail that is measured first.
const std::vector<Event> kRecorderHoles = {
    {Event::kRecorder, 440, 0.1, 0.08},       {Event::kRecorder, 660, 0.08, 0.04},
    {Event::kRecorder, 660, 0.2, 0.04},       {Event::kRecorder, 660, 0.1253, 0.008},
    {Event::kRecorder, 1000, 0.15, 0.03},     {Event::kRecorder, 1320, 0.1, 0.03},
    {Event::kRecorder, 1320, 0.2041, 0.003},  {Event::kRecorder, 1760, 0.05, 0.02},
    {Event::kRecorder, 600, 0.3, 0.05},       {Event::kRecorder, 600, 0.45, 0.035},
    {Event::kRecorder, capture::kBurstHz, 0.16, 0.12}};

std::vector<Event> With(std::vector<Event> events, const Event& fault) {
  events.push_back(fault);
  return events;
}

// Every failure the four checks report, one per line.
std::string Failures(const Made& m) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    const capture::Heard heard = capture::Hear(m.recording, m.product);
    capture::ExpectWhole(heard, m.product);
    capture::ExpectTones(heard);
    capture::ExpectCrossing(heard);
    capture::ExpectReverb(heard);
  }
  std::string text;
  for (int i = 0; i < results.size(); ++i) text += std::string(results.GetTestPartResult(i).message()) + "\n";
  return text;
}

TEST(CaptureMeasure, TheRecordersHolesPassAndTheProductsFaultsFail) {
  struct Case {
    std::string name;
    Fixture fixture;
    const char* failure;  // a part of the failures' text; null: none
  };
  std::vector<Case> cases = {
      {"correct, no holes", {}, nullptr},
      {"correct, with the recorder's holes", {2, 0, 0, 0.4, kRecorderHoles}, nullptr},
      {"correct, with the recorder's holes, six channels", {6, 0, 0, 0.4, kRecorderHoles}, nullptr},
      {"a tone cut short", {2, 1000, 0.2, 0.4, kRecorderHoles}, "1000 Hz, played for its time less"},
      {"a tone stretched", {2, 1320, 0.4, 0.4, kRecorderHoles}, "1320 Hz, played for its length"},
      {"50 ms of packets thrown away", {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kThrownAway, 660, 0.1, 0.05})},
       "the output threw away 5 mixed packets"},
      {"the reverb tail cut for 120 ms",
       {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kSilenced, capture::kBurstHz, 0.35, 0.12})},
       "the burst and its reverb tail stop for 120 ms"},
      {"no reverb tail", {2, 0, 0, 0, kRecorderHoles}, "no reverb after the burst"},
      // The loop's cut is 5 whole periods: only the record shows it.
      {"a packet of which the device took 240 frames, inside 1000 Hz",
       {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kShort, 1000, 0.15, 0.005})},
       "the output handed over only 240 of a packet's 480 frames inside a sound"},
      {"a packet of which the device took 240 frames, inside 1320 Hz",
       {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kShort, 1320, 0.15, 0.005})},
       "the output handed over only 240 of a packet's 480 frames inside a sound"},
      {"the device lost inside 1760 Hz", {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kLost, 1760, 0.15, 0.3})},
       "the output lost its device inside a sound"},
      {"the device lost between two sounds", {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kLost, 440, 0.35, 0.3})},
       nullptr},
      {"the right channel 40 dB down for 50 ms inside 660 Hz",
       {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kSilenced, 660, 0.1, 0.05, 1, 0.01f})},
       "660 Hz has dropouts (stretches of 10 ms without it) on the right channel"},
      {"the right channel silent for 50 ms inside the reverb tail",
       {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kSilenced, capture::kBurstHz, 0.3, 0.05, 1})},
       "the burst and its reverb tail stop for 50 ms on the right channel"},
      {"the centre silent for 50 ms inside the burst, six channels",
       {6, 0, 0, 0.4, With(kRecorderHoles, {Event::kSilenced, capture::kBurstHz, 0.05, 0.05, 2})},
       "the burst and its reverb tail stop for 50 ms on the centre channel"},
      {"the back left silent for 50 ms inside the reverb tail, six channels",
       {6, 0, 0, 0.4, With(kRecorderHoles, {Event::kSilenced, capture::kBurstHz, 0.3, 0.05, 4})},
       "the burst and its reverb tail stop for 50 ms on the back left channel"},
  };
  // The output running dry inside each sound, for 30 to 250 ms (a tone the
  // game stops by its clock goes on after it).
  const std::pair<double, double> stalls[] = {{440, 0.25}, {660, 0.03},  {1000, 0.1},
                                               {1320, 0.25}, {1760, 0.1}, {600, 0.25}};
  for (const auto& [hz, seconds] : stalls)
    cases.push_back({"a stall of " + std::to_string(int(seconds * 1000)) + " ms inside " + std::to_string(int(hz)) +
                         " Hz",
                     {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kStall, hz, 0.1, seconds})},
                     "the output ran dry inside a sound"});
  cases.push_back({"a stall of 100 ms inside the reverb tail",
                   {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kStall, capture::kBurstHz, 0.3, 0.1})},
                   "the output ran dry inside a sound"});
  // A sound server that plays whole blocks of its own keeps back what it has
  // of the packet before, once its blocks no longer fall on the packets.
  for (const auto& [hz, at] : {std::pair{1000.0, 0.1}, std::pair{1320.0, 0.15}})
    cases.push_back({"a stall of 90 ms inside " + std::to_string(int(hz)) + " Hz, the server holding back 47 frames",
                     {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kStallHeldBack, hz, at, 0.09})},
                     "the output ran dry inside a sound"});
  // Silence handed over inside each tone, on every channel and on the right
  // alone where it has one, with two and six channels.
  for (const capture::Tone& tone : capture::SampleTones()) {
    const std::string hz = std::to_string(int(tone.hz));
    cases.push_back({"50 ms handed over silent inside " + hz + " Hz",
                     {2, 0, 0, 0.4, With(kRecorderHoles, {Event::kSilenced, tone.hz, 0.1, 0.05})}, " Hz stops for 50 ms"});
    for (unsigned channels : {2u, 6u})
      if (tone.right)
        cases.push_back({"50 ms silent on the right inside " + hz + " Hz, " + std::to_string(channels) + " channels",
                         {channels, 0, 0, 0.4, With(kRecorderHoles, {Event::kSilenced, tone.hz, 0.1, 0.05, 1})},
                         " Hz stops for 50 ms on the right channel"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failures = Failures(Make(c.fixture));
    if (c.failure) {
      EXPECT_NE(failures.find(c.failure), std::string::npos) << failures;
    } else {
      EXPECT_EQ(failures, "");
    }
  }
}

// The recorder may play silence and drop a little of what the output handed
// over, as a busy sound server does, with or without a hole: that passes,
// and what it dropped counts as played. Any other difference from the
// output's stream fails, whatever its tones: a sample changed, a stretch
// played twice.
TEST(CaptureMeasure, TheRecordingMayOnlyLoseWhatTheOutputHandedOver) {
  const size_t tone = size_t((0.2 + 0.5 + 0.1) * kRate) * 2;  // 0.1 s into 440 Hz, interleaved
  auto erase = [](Made& m, size_t from, size_t samples) {
    m.recording.samples.erase(m.recording.samples.begin() + long(from), m.recording.samples.begin() + long(from + samples));
  };
  Made dropped = Make({});
  erase(dropped, tone, 960 * 2);
  EXPECT_EQ(Failures(dropped), "");
  Made dropped_at_hole = Make({});
  erase(dropped_at_hole, tone, 300 * 2);
  dropped_at_hole.recording.samples.insert(dropped_at_hole.recording.samples.begin() + long(tone), 480 * 2, 0.0f);
  EXPECT_EQ(Failures(dropped_at_hole), "");

  Made changed = Make({});
  changed.recording.samples[tone + 200] += 0.01f;
  EXPECT_NE(Failures(changed).find("channel 0 has"), std::string::npos);
  Made twice = Make({});
  const std::vector<float> again(twice.recording.samples.begin() + long(tone - 960 * 2),
                                 twice.recording.samples.begin() + long(tone));
  twice.recording.samples.insert(twice.recording.samples.begin() + long(tone), again.begin(), again.end());
  EXPECT_NE(Failures(twice).find("the recording is not what the output handed over"), std::string::npos);
  // A record whose memory was full ends before the output stopped: the
  // sounds recorded after its end were never checked against it.
  Made beyond = Make({});
  const size_t end = size_t((0.5 + 0.4 * 4) * kRate);  // after 1320 Hz
  beyond.product.stream.samples.resize(end * 2);
  beyond.product.packets.resize(end / kWindow);
  beyond.product.full = true;
  EXPECT_NE(Failures(beyond).find("past the end of the output's record, whose memory was full"), std::string::npos)
      << Failures(beyond);
}

// The output's record as the output writes it, read back: the stream
// through the device's levels, and each packet's numbers and the frames the
// device took of it; a lost device and what it still had queued; a record
// whose memory is full says so and holds nothing after it. Cut anywhere
// inside its last entry, or going on after its full mark, it is not whole.
TEST(CaptureMeasure, TheOutputsRecordReadsBack) {
  const TempFolder folder("output_record");
  const std::filesystem::path path = folder.path() / "output_record.bin";
  constexpr size_t kHead = 8, kDevice = kHead + 4 + 2 * 24, kPacket = kHead + 20 + 480 * 24;
  {
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Room for the device, a whole packet, half a packet, the loss and the
    // full mark.
    audio::OutputRecord record(file, 8 + kDevice + kPacket + (kPacket - 240 * 24) + (kHead + 12) + kHead);
    record.Device(2, {1, 0, 0.5f, 0, 0, 0, 0, 1, 0.5f, 0, 0, 0});
    std::vector<float> frames(480 * 6);
    for (uint32_t k = 0; k < 3; ++k) {
      for (size_t f = 0; f < 480; ++f) {
        frames[f * 6] = float(f) / 1000;
        frames[f * 6 + 2] = float(k);
      }
      record.Packet(10000 * k, 4 + k, 3 - k, 50 + k, frames.data(), k == 1 ? 240 : 480);
      if (k == 1) record.Lost(15000, 2);
    }
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  capture::Product product;
  std::string error;
  ASSERT_TRUE(capture::ReadProduct(bytes, product, error)) << error;
  ASSERT_EQ(product.stream.channels, 2u);
  ASSERT_EQ(product.stream.frames(), 720u);
  ASSERT_EQ(product.packets.size(), 2u);
  EXPECT_EQ(product.packets[0].frames, 480u);
  EXPECT_EQ(product.packets[1].first, 480u);
  EXPECT_EQ(product.packets[1].frames, 240u);
  EXPECT_EQ(product.packets[1].mix, 5u);
  EXPECT_EQ(product.packets[1].queued_after, 2u);
  EXPECT_EQ(product.packets[1].microseconds, 10000u);
  EXPECT_EQ(product.packets[1].mix_microseconds, 51u);
  EXPECT_FLOAT_EQ(product.stream.At(480 + 7, 0), 0.007f + 0.5f);
  EXPECT_FLOAT_EQ(product.stream.At(480 + 7, 1), 0.5f);
  ASSERT_EQ(product.losses.size(), 1u);
  EXPECT_EQ(product.losses[0].at, 720u);
  EXPECT_EQ(product.losses[0].queued, 2u);
  EXPECT_TRUE(product.full);
  for (size_t cut : {size_t(1), size_t(20), bytes.size() - 8 - 100}) {
    std::vector<uint8_t> part(bytes.begin(), bytes.end() - long(cut));
    EXPECT_FALSE(capture::ReadProduct(part, product, error)) << cut;
    EXPECT_NE(error, "");
  }
  std::vector<uint8_t> after_full = bytes;
  after_full.insert(after_full.end(), bytes.end() - 28, bytes.end() - 8);  // the loss again
  EXPECT_FALSE(capture::ReadProduct(after_full, product, error));
  EXPECT_NE(error.find("after the mark that it was full"), std::string::npos) << error;
  EXPECT_FALSE(capture::ReadProduct({}, product, error));
}

}  // namespace
