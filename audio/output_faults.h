#pragma once
// Faults put into the output on purpose, for the sound capture tests to show
// that they catch each: inert unless the environment variable
// VARNIX_OUTPUT_FAULT names them, as a comma-separated list of
//   <kind>:<sound>:<after ms>:<for ms>
// kind: "stall" (the output waits before it hands the packet over, as a
// mixer that stalls), "drop" (mixed packets are thrown away, never handed
// over), "mute" (packets are handed over silent); sound: the n-th sound
// from 1, a sound being a packet with sound after at least 80 ms of silent
// ones; after: how far into that sound; for: how long.
#include <cstdint>
#include <vector>

namespace audio {

struct OutputFault {
  enum Kind { kStall, kDrop, kMute } kind = kStall;
  uint32_t sound = 0, after_ms = 0, for_ms = 0;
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
  // What to do with the next mixed packet (its `floats` samples).
  FaultAction Next(const float* packet, unsigned floats);
  bool Active() const { return !faults_.empty(); }

 private:
  static constexpr uint32_t kSilentPackets = 8;  // the silence before a sound
  std::vector<OutputFault> faults_;
  uint32_t silent_run_ = kSilentPackets;  // silent packets since the last sound packet
  uint32_t sounds_ = 0;      // sounds begun
  uint32_t into_ = 0;        // packets since the current sound began
};

}  // namespace audio
