#pragma once
// The output's own record of what it handed to the sound device, for the
// sound capture tests: a recording of the device tells what a listener
// heard; this tells what the product gave it and whether it gave it in time.
// Off unless the environment variable VARNIX_OUTPUT_RECORD is 1; then the
// output thread writes output_record.bin beside the log.
//
// The file: the 8 bytes "VXOUTRC2", then entries, each a u32 kind and a u32
// byte count of what follows (little-endian):
//   device: u32 device channels, then that many rows of 6 float levels (the
//           levels from the packet's six channels to the device's); written
//           when a device opens and when its layout changes.
//   packet: u64 microseconds since the output started, u32 the number of the
//           mix that made it (every mix of the process counts, those thrown
//           away too), u32 the packets the device had queued just after it
//           was handed over (this one included), u32 the microseconds its mix
//           took, then the frames of six floats the device took (480 for a
//           whole packet; the byte count says how many). Only what the device
//           accepted: a refused packet is not recorded.
//   lost:   u64 microseconds since the output started, u32 the packets the
//           device still had queued, lost with it; the packets after this go
//           to the next device.
//   full:   nothing: the record's memory was full, and nothing after this
//           point was recorded.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace audio {

namespace output_record {
constexpr char kMagic[8] = {'V', 'X', 'O', 'U', 'T', 'R', 'C', '2'};
constexpr uint32_t kDevice = 1;
constexpr uint32_t kPacket = 2;
constexpr uint32_t kLost = 3;
constexpr uint32_t kFull = 4;
constexpr unsigned kFrames = 480;
constexpr unsigned kSourceChannels = 6;
}  // namespace output_record

class OutputRecord {
 public:
  // About 28 s of packets.
  static constexpr size_t kMemory = size_t(32) << 20;
  // The record the environment asks for, or null (also when its file cannot
  // be made: that is logged once).
  static std::unique_ptr<OutputRecord> FromEnvironment();
  // A record into `file`, which it closes, of at most `memory` bytes.
  explicit OutputRecord(std::FILE* file, size_t memory = kMemory);
  ~OutputRecord();
  OutputRecord(const OutputRecord&) = delete;
  OutputRecord& operator=(const OutputRecord&) = delete;

  void Device(uint32_t channels, const std::vector<float>& levels);
  // `frames`: those of six floats at `samples` that the device took.
  void Packet(uint64_t microseconds, uint32_t mix, uint32_t queued_after, uint32_t mix_microseconds,
              const float* samples, unsigned frames);
  void Lost(uint64_t microseconds, uint32_t queued);
  // Writes out what is recorded, so that the file is whole even if the
  // process then ends without closing it.
  void Flush();

 private:
  void Entry(uint32_t kind, const void* a, size_t a_bytes, const void* b, size_t b_bytes);
  void Put(const void* bytes, size_t count);
  // The output thread must not wait for the disk (a write of 1 MB took up
  // to 26 ms on a busy machine, and the device ran dry meanwhile): the
  // record stays in memory whose pages are touched beforehand, and is
  // written when the output stops. Once that memory is full the record says
  // so and stops.
  std::vector<char> buffer_;
  size_t used_ = 0, written_ = 0;
  bool full_ = false;
  std::FILE* file_;
};

}  // namespace audio
