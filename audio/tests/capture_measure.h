#pragma once
// Measures a recording of the sample title's sound (capture_test.sh takes it
// from a PulseAudio null sink's monitor) against the output's own record of
// what it handed to the device (audio/output_record.h), and judges them with
// Google Test expectations: the recording holds every sound the product
// handed over, and each tone has its frequency, level, channels and length
// and no gap; the 3D voice crosses from left to right; the reverb follows
// the burst. Recordings are 48 kHz interleaved 32-bit float in the channel
// order front left, front right (, centre, LFE, back left, back right).
//
// A recording is the product's stream with stretches of silence put in,
// and nothing else. Such a stretch where the product's stream has sound is a
// hole, and the product's record tells whose it is: the product's when the
// packet after it came to a device that had no other packet left (the output
// ran dry: a mixer stall, a late output thread); the recorder's when the
// device still had the packet before it queued, so that it had sound in time
// and played silence meanwhile (a busy machine's sound server that missed
// its turn: what was queued comes after the hole, late, and now and then
// less a few milliseconds that the server dropped as it caught up). A busy
// server also drops a little of the stream now and then without a hole: the
// recording goes on further on in the product's stream. That is the
// recorder's alone because the record holds only what the device took, the
// bytes of each packet it took (a part of a packet, or none, is the
// product's own cut, and fails). The recorder's holes are taken out of the
// recording, and what the recorder dropped is put back from the product's
// stream; what is left is what the product made heard, and everything is
// measured there, on each channel a sound has, where a gap of any length is
// a fault. While the device stands still the mixer is
// not asked for sound either, so a tone the game stops by its own clock
// plays for as much less as the recorder's holes inside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capture {

constexpr double kRate = 48000;
constexpr size_t kWindow = 480;  // 10 ms, also the output's packet

struct Recording {
  unsigned channels = 2;
  std::vector<float> samples;
  size_t frames() const { return samples.size() / channels; }
  float At(size_t frame, unsigned channel) const { return samples[frame * channels + channel]; }
};

// One packet as the output handed it over.
struct ProductPacket {
  size_t first = 0;           // its first frame in the product's stream
  uint32_t mix = 0;           // the number of the mix that made it
  uint32_t queued_after = 0;  // packets the device had queued once it came, itself included
  uint64_t microseconds = 0;  // when it was handed over, from the output's start
  uint32_t mix_microseconds = 0;  // how long its mix took
  size_t frames = kWindow;        // the frames the device took of it
};

// The device lost, with the packets it still had queued.
struct ProductLoss {
  size_t at = 0;  // the product's frame where the packets to the next device begin
  uint32_t queued = 0;
};

// What the output handed to the device, in the device's channels.
struct Product {
  Recording stream;
  std::vector<ProductPacket> packets;
  std::vector<ProductLoss> losses;
  bool full = false;  // the record's memory was full: it ends before the output stopped
};

// Reads the output's record (output_record.bin); false, with the reason in
// `error`, when it is not a whole record of at least one packet.
bool ReadProduct(const std::vector<uint8_t>& bytes, Product& product, std::string& error);

// A stretch of silence in the recording where the product's stream had
// sound, or a place where the recording skipped part of the stream.
struct Hole {
  size_t at = 0;        // the product's frame it comes before
  size_t recorded = 0;  // its first frame in the recording
  size_t frames = 0;
  size_t lost = 0;        // frames of the product's stream from `at` on that the recording never had
  bool products = false;  // the output ran dry there
  size_t packet = 0;      // then: the packet after it, in the output's record
};

// The recording laid against the product's stream.
struct Heard {
  std::string mismatch;  // why the recording is not the product's stream with holes; empty when it is
  std::vector<Hole> holes;
  Recording played;  // the recording less the recorder's holes
  struct Span {
    size_t at, frames;  // a recorder's hole: where it was taken out of `played`, and its length
  };
  std::vector<Span> recorder_holes;
};
Heard Hear(const Recording& recording, const Product& product);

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

// The recording holds every sound the product handed over, in order and
// unchanged, and nothing after it; no hole inside a sound is the product's;
// no packet the output mixed was thrown away once it played or handed over
// in part inside a sound; the device was not lost inside a sound.
void ExpectWhole(const Heard& heard, const Product& product);
// Every tone of SampleTones in its place, order, length, frequency, level
// and channels, without a gap on any channel it has.
void ExpectTones(const Heard& heard);
// The 600 Hz voice is heard first on the left (the right ear later), last on
// the right.
void ExpectCrossing(const Heard& heard);
// The burst is followed by a reverb tail that decays without a gap on any
// channel it reaches; with six channels the centre carries the filter's copy
// of the front right.
void ExpectReverb(const Heard& heard);

}  // namespace capture
