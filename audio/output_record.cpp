/*
 * Appends entries to a fixed block of memory and writes it to the file only on Flush or
 * destruction. Device, Packet and Lost lay out their payloads and go through Entry, which adds the
 * kind and byte count and enforces the limit. The members take no lock, so calls must not overlap.
 */
#include "audio/output_record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/log.h"

namespace audio {

std::unique_ptr<OutputRecord> OutputRecord::FromEnvironment() {
  const char* value = std::getenv("VARNIX_OUTPUT_RECORD");
  if (value == nullptr || std::strcmp(value, "1") != 0) return nullptr;
  const std::filesystem::path log = GetLogPath();
  const std::filesystem::path path = (log.empty() ? std::filesystem::path(".") : log.parent_path()) / "output_record.bin";
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"wb");
#else
  std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
  if (file == nullptr) {
    Log(LogError, "audio: the output record %s could not be made", path.string().c_str());
    return nullptr;
  }
  Log(LogInfo, "audio: recording what the output plays into %s", path.string().c_str());
  return std::make_unique<OutputRecord>(file);
}

// The minimum of 16 bytes holds the 8-byte magic and the 8-byte full mark, so even a tiny limit
// gives a well-formed record.
OutputRecord::OutputRecord(std::FILE* file, size_t memory)
    : buffer_(std::max(memory, 2 * sizeof output_record::kMagic)), file_(file) {
  Put(output_record::kMagic, sizeof output_record::kMagic);
}

OutputRecord::~OutputRecord() {
  Flush();
  std::fclose(file_);
}

void OutputRecord::Put(const void* bytes, size_t count) {
  std::memcpy(buffer_.data() + used_, bytes, count);
  used_ += count;
}

void OutputRecord::Entry(uint32_t kind, const void* a, size_t a_bytes, const void* b, size_t b_bytes) {
  if (full_) return;
  // Two headers are counted below, this entry's and the mark's, so at least 8 bytes stay free
  // after each accepted entry and Put needs no check.
  const uint32_t head[2] = {kind, uint32_t(a_bytes + b_bytes)};
  // Room is kept for the mark that says the record is full.
  if (buffer_.size() - used_ < 2 * sizeof head + a_bytes + b_bytes) {
    full_ = true;
    const uint32_t mark[2] = {output_record::kFull, 0};
    Put(mark, sizeof mark);
    Log(LogInfo, "audio: the output record is full (%zu bytes), nothing more is recorded", used_);
    return;
  }
  Put(head, sizeof head);
  Put(a, a_bytes);
  if (b_bytes) Put(b, b_bytes);
}

void OutputRecord::Device(uint32_t channels, const std::vector<float>& levels) {
  Entry(output_record::kDevice, &channels, sizeof channels, levels.data(), levels.size() * sizeof(float));
}

void OutputRecord::Packet(uint64_t microseconds, uint32_t mix, uint32_t queued_after, uint32_t mix_microseconds,
                          const float* samples, unsigned frames) {
  // Copied field by field because a struct would typically be padded from 20 to 24 bytes; a whole
  // packet's byte count is 20 + 480 * 6 * 4 = 11540.
  uint8_t head[20];
  std::memcpy(head, &microseconds, 8);
  std::memcpy(head + 8, &mix, 4);
  std::memcpy(head + 12, &queued_after, 4);
  std::memcpy(head + 16, &mix_microseconds, 4);
  Entry(output_record::kPacket, head, sizeof head, samples,
        size_t(frames) * output_record::kSourceChannels * sizeof(float));
}

void OutputRecord::Lost(uint64_t microseconds, uint32_t queued) {
  uint8_t entry[12];
  std::memcpy(entry, &microseconds, 8);
  std::memcpy(entry + 8, &queued, 4);
  Entry(output_record::kLost, entry, sizeof entry, nullptr, 0);
}

void OutputRecord::Flush() {
  // Starts where the last flush ended, so the destructor's flush after an explicit one repeats
  // nothing.
  std::fwrite(buffer_.data() + written_, 1, used_ - written_, file_);
  written_ = used_;
  std::fflush(file_);
}

}  // namespace audio
