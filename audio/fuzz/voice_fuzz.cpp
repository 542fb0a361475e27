// Fuzzes the decoder and the mixer's voice set-up: for each of two voices a
// set-up record picks its format, regions, position, 3D state and mix bins,
// and a packet record its stream packets, through the operations the
// overrides use, over guest memory made of the rest of the input; then two
// mix passes run. Every read must stay inside the guest memory and off its
// missing pages (page 0 and one in the middle, as uncommitted pages are in
// the program). Stream packets come with sizes of 0 and below one frame as
// well as the input's own.
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/buffer_ops.h"
#include "audio/guest_memory.h"
#include "audio/mixer.h"
#include "audio/packets.h"
#include "audio/tests/guest_pages.h"
#include "audio/voice_properties.h"
#include "audio/voices.h"

namespace {

// Each field takes as many bytes of the input as it holds: a voice's set-up
// takes up to 79 bytes, its packets a count and up to three packets of up to
// 17 bytes each.
constexpr uint32_t kSetUp = 79;
constexpr uint32_t kPackets = 1 + 3 * 17;
constexpr uint32_t kVoiceInput = kSetUp + kPackets;
constexpr uint32_t kRecords = 2 * kVoiceInput;  // 262, as the smoke run's seed lays them out
constexpr uint32_t kBase = 0x1000;  // the input's bytes after the two voices' records live here
constexpr uint32_t kBody = 0x10000;
constexpr uint32_t kHole = 0x3000;  // a missing page among the input's bytes
constexpr uint32_t kDescriptors = kBase + kBody;  // the packet descriptors the set-up writes
constexpr uint32_t kMemory = kDescriptors + audiotest::kGuestPage;

const audiotest::GuestPages& Memory() {
  static const audiotest::GuestPages memory(kMemory, {0, kHole});
  return memory;
}

struct Reader {
  const uint8_t* p;
  uint32_t n, at = 0;
  // The next `bytes` bytes, little-endian; past the end of the input, zeros.
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(at < n ? p[at++] : 0) << (8 * i);
    return v;
  }
  uint32_t U32() { return Take(4); }
  uint16_t U16() { return uint16_t(Take(2)); }
  uint8_t U8() { return uint8_t(Take(1)); }
  float F32() {
    const uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // An address inside or a little past the guest memory.
  uint32_t Address(uint32_t size) { return U32() % (size + 64); }
};

void SetUpVoice(Reader& r, Reader& packets, audio::Voice& v, uint32_t size) {
  audio::ReadFormat(v, r.Address(size));
  audio::SetBufferData(v, r.Address(size), r.U16());
  audio::SetPlayRegion(v, r.U16(), r.U16());
  audio::SetLoopRegion(v, r.U16(), r.U16());
  audio::SetCurrentPosition(v, r.U32());
  v.frequency = r.U8() & 1 ? r.U32() : 0;
  const uint8_t flags = r.U8();
  v.is_stream = flags & 1;
  audio::Play(v, flags >> 1);
  v.gains_valid = flags & 0x10;
  v.is_3d = flags & 0x20;
  v.use_voice_data = flags & 0x40;
  v.mode_3d = r.U8() % 3;
  v.position = {r.F32(), r.F32(), r.F32()};
  v.min_distance = r.F32();
  v.max_distance = r.F32();
  audio::SetRolloffCurve(v, r.Address(size), r.U8());
  audio::LoadMixBins(v, r.Address(size));
  audio::SetMixBinVolumes(v, r.Address(size));
  audio::Apply3DVoiceData(v, r.Address(size));
  audio::SetI3DL2Source(v, r.Address(size));
  v.volume_gain = audio::VolumeGain(int32_t(r.U32()));
  v.headroom_gain = audio::HeadroomGain(int32_t(r.U32()));
  v.output_buffer = r.U8() & 1 ? 0x20 : 0x10;
  if (!v.is_stream) return;
  for (int i = packets.U8() % 4; i > 0; --i) {
    const uint8_t kind = packets.U8();
    if (kind % 2 == 0) {
      audio::QueuePacket(v, packets.Address(size));  // a descriptor among the input's bytes
      continue;
    }
    // A descriptor of its own: an empty packet, one below a frame or an ADPCM
    // block, or one of the input's size, on page 0, just before the missing
    // page or at an address of the input's.
    const uint32_t unit = v.format_tag == audio::kFormatXboxAdpcm ? 36u * v.channels : v.block_align;
    const uint32_t bytes[3] = {0, packets.U8() % unit, packets.U16()};
    const uint32_t packet_size = bytes[kind / 2 % 3];
    const uint32_t buffers[3] = {0, kHole - packet_size, packets.Address(size)};
    const uint32_t descriptor = kDescriptors + 32 * (v.guest_object == 0x10 ? i : 4 + i);
    audio::Store32(descriptor, buffers[kind / 6 % 3]);
    audio::Store32(descriptor + 4, packet_size);
    audio::Store32(descriptor + 8, packets.Address(size));
    audio::Store32(descriptor + 12, packets.Address(size));
    audio::Store32(descriptor + 16, packets.U8());
    audio::QueuePacket(v, descriptor);
  }
}

// The input's bytes [from, from + length), as far as it has them; fields past
// its end read as 0.
Reader Slice(const uint8_t* data, size_t size, uint32_t from, uint32_t length) {
  return {data + std::min<size_t>(from, size), uint32_t(std::min<size_t>(length, size - std::min<size_t>(from, size)))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const audiotest::GuestPages& memory = Memory();
  memory.Clear();
  if (size > kRecords) memory.Fill(kBase, data + kRecords, uint32_t(std::min<size_t>(size - kRecords, kBody)));
  audio::Guest = {};
  audio::Guest.base = memory.data();
  audio::Guest.size = memory.size();
  audio::Guest.range_valid = [](uint32_t address, uint32_t length) { return Memory().Readable(address, length); };
  audio::Guest.signal_event = [](uint32_t) { return true; };
  audio::Guest.allocate_contiguous = [](uint32_t) -> uint32_t { return 0; };  // none left
  audio::Voices.clear();
  audio::ClearCallbackQueue();

  const uint32_t guest_size = memory.size();
  for (uint32_t k = 0; k < 2; ++k) {
    Reader set_up = Slice(data, size, k * kVoiceInput, kSetUp);
    Reader packets = Slice(data, size, k * kVoiceInput + kSetUp, kPackets);
    SetUpVoice(set_up, packets, audio::CreateVoice(0x10 + 0x10 * k), guest_size);
  }
  std::vector<float> out(6 * 300);
  audio::Mix(out.data(), 300);
  audio::Mix(out.data(), 17);
  audio::FlushPackets(audio::Voices.begin()->second);
  audio::ThreadCallbacks.clear();
  return 0;
}
