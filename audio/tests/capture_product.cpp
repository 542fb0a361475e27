// Reads the output's record of what it handed to the device
// (audio/output_record.h) into the stream the device was given: each packet's
// six channels through the levels of the device's layout at the time.
#include <cstring>

#include "audio/output_record.h"
#include "audio/tests/capture_measure.h"

namespace capture {

namespace {

// Copies the value out byte by byte because an entry can start at any offset, where a direct read
// through a cast pointer could be misaligned. It checks no bounds, so the caller must have
// compared the size first.
template <typename T>
T Take(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

// Walks the entries once, each a head of kind and size and then its bytes. Packets depend on the
// device entry before them, so the order matters. On false, `product` keeps whatever was read
// before the bad entry.
bool ReadProduct(const std::vector<uint8_t>& bytes, Product& product, std::string& error) {
  using namespace audio::output_record;
  // Drops what an earlier read left, since packets and samples are only appended below.
  product = Product{};
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    error = "the output's record does not start with its mark (or is of another form)";
    return false;
  }
  constexpr size_t kFrameBytes = kSourceChannels * sizeof(float);
  unsigned channels = 0;
  std::vector<float> levels;
  size_t at = sizeof kMagic;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) {
      error = "the output's record ends inside an entry's head";
      return false;
    }
    const uint32_t kind = Take<uint32_t>(&bytes[at]), size = Take<uint32_t>(&bytes[at + 4]);
    at += 8;
    // Compared with the bytes left, not as `at + size`, so that a huge size cannot wrap around;
    // `at` never exceeds the length.
    if (bytes.size() - at < size) {
      error = "the output's record ends inside an entry";
      return false;
    }
    const uint8_t* entry = &bytes[at];
    at += size;
    // Stands before the kinds are told apart, so that even a second full mark fails.
    if (product.full) {
      error = "the output's record goes on after the mark that it was full";
      return false;
    }
    if (kind == kDevice) {
      if (size < 4) {
        error = "a device entry of the output's record is too short";
        return false;
      }
      const uint32_t count = Take<uint32_t>(entry);
      // For two channels the size must be 4 + 2 * 24 = 52 bytes.
      if (count == 0 || count > 8 || size != 4 + size_t(count) * kSourceChannels * sizeof(float)) {
        error = "a device entry of the output's record has " + std::to_string(count) + " channels in " +
                std::to_string(size) + " bytes";
        return false;
      }
      // The stream is interleaved with one channel count throughout, so a later device may bring
      // new levels but not another count.
      if (channels != 0 && count != channels) {
        error = "the output's device changed from " + std::to_string(channels) + " to " + std::to_string(count) +
                " channels during the run";
        return false;
      }
      channels = product.stream.channels = count;
      levels.resize(size_t(count) * kSourceChannels);
      std::memcpy(levels.data(), entry + 4, levels.size() * sizeof(float));
    } else if (kind == kPacket) {
      // The test for 20 comes first because the unsigned subtraction would wrap below it. A packet
      // cut to 240 frames has 20 + 240 * 24 = 5780 bytes; one of exactly 20 is a packet of no
      // frames.
      if (size < 20 || (size - 20) % kFrameBytes != 0 || (size - 20) / kFrameBytes > kFrames) {
        error = "a packet entry of the output's record has " + std::to_string(size) + " bytes";
        return false;
      }
      if (channels == 0) {
        error = "the output's record has a packet before any device";
        return false;
      }
      ProductPacket packet;
      packet.microseconds = Take<uint64_t>(entry);
      packet.mix = Take<uint32_t>(entry + 8);
      packet.queued_after = Take<uint32_t>(entry + 12);
      packet.mix_microseconds = Take<uint32_t>(entry + 16);
      // Read before this packet's samples are appended, so it is the sum of the frames before it.
      packet.first = product.stream.frames();
      packet.frames = (size - 20) / kFrameBytes;
      product.packets.push_back(packet);
      const uint8_t* frames = entry + 20;
      // The device mixes the six channels into its own as the layout says.
      for (size_t f = 0; f < packet.frames; ++f) {
        float source[kSourceChannels];
        std::memcpy(source, frames + size_t(f) * sizeof source, sizeof source);
        for (unsigned d = 0; d < channels; ++d) {
          float sum = 0;
          // Each device channel has its own row of source levels: with levels 1 and 0.5 on sources
          // 0 and 2, samples 0.007 and 1 give 0.507.
          for (unsigned s = 0; s < kSourceChannels; ++s) sum += levels[size_t(d) * kSourceChannels + s] * source[s];
          product.stream.samples.push_back(sum);
        }
      }
    } else if (kind == kLost) {
      if (size != 12) {
        error = "a loss entry of the output's record has " + std::to_string(size) + " bytes";
        return false;
      }
      // The frames so far are also where the next packet will begin: after packets of 480 and 240
      // frames, 720.
      product.losses.push_back({product.stream.frames(), Take<uint32_t>(entry + 8)});
    } else if (kind == kFull) {
      if (size != 0) {
        error = "the full mark of the output's record has " + std::to_string(size) + " bytes";
        return false;
      }
      product.full = true;
    } else {
      error = "the output's record has an entry of unknown kind " + std::to_string(kind);
      return false;
    }
  }
  if (product.packets.empty()) {
    error = "the output's record holds no packet";
    return false;
  }
  return true;
}

}  // namespace capture
