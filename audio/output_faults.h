#pragma once
// Faults put into the output on purpose, for the sound capture tests to show
// that they catch each: inert unless the environment variable
// VARNIX_OUTPUT_FAULT names them, as a comma-separated list of
//   <kind>:<sound>:<after ms>:<for ms>
// kind: "stall" (the output lets the device play all it has, then waits
// before it hands the packet over, as a mixer that stalls and the device
// runs dry), "drop" (mixed packets are thrown away, never handed
// over), "mute" (packets are handed over silent); sound: the n-th sound the
// game starts, from 1 (a buffer's Play, a stream's first packet:
// audio::SoundsStarted); after: how far into that sound, in mixed packets
// from the first one mixed once the game had started it; for: how long.
// Counted so, a fault stays in its sound whatever the device does: while the
// device stands still the mixer is not asked either, and the silence between
// two sounds in the output's stream may shrink to nothing.
#include <cstdint>
#include <vector>

namespace audio {

struct OutputFault {
  enum Kind { kStall, kDrop, kMute } kind = kStall;
  uint32_t sound = 0, after_ms = 0, for_ms = 0;
  bool begun = false;    // its sound has begun
  uint32_t first = 0;    // then: the number of the packet it began in
  bool stalled = false;  // a stall waits once
};

// The faults `text` names; none for null, and none when any of them is
// malformed.
std::vector<OutputFault> ParseOutputFaults(const char* text);

// What the output does with one mixed packet.
struct FaultAction {
  uint32_t stall_ms = 0;  // wait this long before handing it over
  bool drop = false;      // throw it away
  bool mute = false;      // hand it over silent
};

// Follows the mixed packets of 10 ms and says where the faults fall.
class OutputFaults {
 public:
  explicit OutputFaults(std::vector<OutputFault> faults = {}) : faults_(std::move(faults)) {}
  // What to do with the next mixed packet; `started`: the sounds the game
  // had started before it was mixed.
  FaultAction Next(uint32_t started);
  bool Active() const { return !faults_.empty(); }

 private:
  std::vector<OutputFault> faults_;
  uint32_t packets_ = 0;  // packets mixed before this one
};

}  // namespace audio
