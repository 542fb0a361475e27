#pragma once
// The host record of one guest sound buffer or stream, and the results the
// DirectSound overrides hand back.
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace audio {

constexpr uint32_t kOk = 0;
constexpr uint32_t kEFail = 0x80004005;
constexpr uint32_t kEPending = 0x8000000A;
constexpr uint32_t kEAbort = 0x80004004;
constexpr uint32_t kDsErrInvalidCall = 0x88780032;
constexpr uint32_t kDsErrInvalidParam = 0x80070057;
constexpr uint32_t kDsErrOutOfMemory = 0x8007000E;

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatXboxAdpcm = 0x69;
constexpr uint32_t kAdpcmBlockBytes = 36;  // per channel, 64 frames
constexpr uint32_t kAdpcmFrames = 64;
constexpr uint64_t kNoBlock = ~uint64_t(0);

// One queued stream packet, copied from the game's packet descriptor.
struct StreamPacket {
  uint32_t buffer = 0;
  uint32_t size = 0;
  uint32_t completed_size_address = 0;
  uint32_t status_address = 0;
  uint32_t context = 0;  // event handle, or the packet context of a stream with a callback
  uint32_t consumed = 0;
  bool playable = true;  // false: its bytes are not readable guest memory; it plays as empty
};

struct Voice {
  uint32_t guest_object = 0;
  uint32_t is_stream = 0;
  int32_t ref_count = 1;
  uint16_t format_tag = kFormatPcm;
  uint16_t channels = 1;
  uint16_t bits_per_sample = 16;
  uint16_t block_align = 2;
  uint32_t sample_rate = 48000;
  uint32_t data = 0;
  uint32_t data_bytes = 0;
  uint32_t loop_start = 0;
  uint32_t loop_length = 0;
  uint32_t play_start = 0;
  uint32_t play_length = 0;
  uint32_t owned_data = 0;
  bool playing = false;
  bool looping = false;
  bool paused = false;
  bool sync_paused = false;
  bool stream_active = false;
  bool stream_ending = false;
  uint32_t frequency = 0;
  double cursor = 0;
  uint32_t max_packets = 1;
  uint32_t callback = 0;
  uint32_t callback_context = 0;
  std::deque<StreamPacket> packets;
  float volume_gain = 1.0f;
  float headroom_gain = 0.5011872f;
  bool use_voice_data = false;
  uint32_t output_buffer = 0;
  uint32_t voice_data_flags = 0;
  std::array<uint32_t, 13> voice_data{};
  uint8_t mix_bin_count = 0;
  std::array<uint8_t, 8> mix_bins{};
  std::array<int32_t, 32> mix_bin_volumes{};
  int32_t i3dl2_direct = 0;
  int32_t i3dl2_room = 0;
  float i3dl2_room_rolloff = 0;
  std::vector<float> rolloff_curve;
  bool is_3d = false;
  uint32_t mode_3d = 0;
  std::array<float, 3> position{};
  float min_distance = 1.0f;
  float max_distance = 1e9f;
  float last_gains[10][32] = {};
  bool gains_valid = false;
  float last_delay = 0;
  float history[64] = {};
  uint32_t history_index = 0;
  uint64_t adpcm_block[2] = {kNoBlock, kNoBlock};
  uint8_t adpcm_last = 0;
  int16_t adpcm_samples[2][520] = {};
};

// Forgets both decoded ADPCM blocks, so that no stale block is played after
// the data, the format or the play region changed.
inline void EmptyAdpcmCache(Voice& voice) {
  voice.adpcm_block[0] = kNoBlock;
  voice.adpcm_block[1] = kNoBlock;
}

// Millibels to a linear gain; -10000 mB and below is silence.
float MillibelGain(int32_t mb);

}  // namespace audio
