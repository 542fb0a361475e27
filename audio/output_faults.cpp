/*
 * Turns the fault list into windows counted in mixed packets and tells the caller, packet by
 * packet, which of them apply. Parsing yields every fault or none; Next then fixes each fault's
 * first packet once enough sounds have started. Next must be called once per mix, dropped ones
 * included, because its packet count is the only clock.
 */
#include "audio/output_faults.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace audio {

namespace {

constexpr uint32_t kPacketMs = 10;

bool ParseOne(const std::string& text, OutputFault& fault) {
  char kind[8] = {};
  unsigned sound = 0, after = 0, length = 0;
  int used = 0;
  // %n does not count towards the four conversions; comparing it with the text's size rejects
  // trailing characters, and the width 7 leaves room for the terminator.
  if (std::sscanf(text.c_str(), "%7[a-z]:%u:%u:%u%n", kind, &sound, &after, &length, &used) != 4 ||
      size_t(used) != text.size() || sound == 0 || length == 0 || after > 60000 || length > 60000)
    return false;
  if (std::strcmp(kind, "stall") == 0) {
    fault.kind = OutputFault::kStall;
  } else if (std::strcmp(kind, "drop") == 0) {
    fault.kind = OutputFault::kDrop;
  } else if (std::strcmp(kind, "mute") == 0) {
    fault.kind = OutputFault::kMute;
  } else {
    return false;
  }
  fault.sound = sound;
  fault.after_ms = after;
  fault.for_ms = length;
  return true;
}

}  // namespace

std::vector<OutputFault> ParseOutputFaults(const char* text) {
  std::vector<OutputFault> faults;
  if (text == nullptr) return faults;
  const std::string all = text;
  for (size_t start = 0;;) {
    const size_t comma = all.find(',', start);
    OutputFault fault;
    if (!ParseOne(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start), fault)) return {};
    faults.push_back(fault);
    if (comma == std::string::npos) return faults;
    start = comma + 1;
  }
}

FaultAction OutputFaults::Next(uint32_t started) {
  FaultAction action;
  for (OutputFault& fault : faults_) {
    if (!fault.begun && started >= fault.sound) {
      fault.begun = true;
      fault.first = packets_;
    }
    // The window is half open: mute:1:50:20 covers at = 50 and 60, the sixth and seventh packets
    // from the sound's first.
    const uint32_t at = (packets_ - fault.first) * kPacketMs;
    if (!fault.begun || at < fault.after_ms || at >= fault.after_ms + fault.for_ms) continue;
    switch (fault.kind) {
      case OutputFault::kStall:
        if (!fault.stalled) action.stall_ms += fault.for_ms;
        fault.stalled = true;
        break;
      case OutputFault::kDrop:
        action.drop = true;
        break;
      case OutputFault::kMute:
        action.mute = true;
        break;
    }
  }
  ++packets_;
  return action;
}

}  // namespace audio
