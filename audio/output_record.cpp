#include "audio/output_record.h"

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

OutputRecord::OutputRecord(std::FILE* file) : buffer_(size_t(32) << 20), file_(file) {
  std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  std::fwrite(output_record::kMagic, 1, sizeof output_record::kMagic, file_);
}

OutputRecord::~OutputRecord() { std::fclose(file_); }

void OutputRecord::Entry(uint32_t kind, const void* a, size_t a_bytes, const void* b, size_t b_bytes) {
  const uint32_t head[2] = {kind, uint32_t(a_bytes + b_bytes)};
  std::fwrite(head, sizeof head, 1, file_);
  std::fwrite(a, 1, a_bytes, file_);
  if (b_bytes) std::fwrite(b, 1, b_bytes, file_);
}

void OutputRecord::Device(uint32_t channels, const std::vector<float>& levels) {
  Entry(output_record::kDevice, &channels, sizeof channels, levels.data(), levels.size() * sizeof(float));
}

void OutputRecord::Packet(uint64_t microseconds, uint32_t mix, uint32_t queued_after, uint32_t mix_microseconds,
                          const float* frames) {
  uint8_t head[20];
  std::memcpy(head, &microseconds, 8);
  std::memcpy(head + 8, &mix, 4);
  std::memcpy(head + 12, &queued_after, 4);
  std::memcpy(head + 16, &mix_microseconds, 4);
  Entry(output_record::kPacket, head, sizeof head, frames,
        size_t(output_record::kFrames) * output_record::kSourceChannels * sizeof(float));
}

void OutputRecord::Flush() { std::fflush(file_); }

}  // namespace audio
