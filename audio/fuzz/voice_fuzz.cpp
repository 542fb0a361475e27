// Fuzzes the decoder and the mixer's voice set-up: a set-up record picks a
// voice's format, regions, position, 3D state, mix bins and packets through
// the operations the overrides use, over guest memory made of the input;
// then two mix passes run. Every read must stay inside the guest memory and
// off its missing pages (page 0 and one in the middle, as uncommitted pages
// are in the program). Stream packets come with sizes of 0 and below one
// frame as well as the input's own.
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

constexpr uint32_t kSetUp = 96;
constexpr uint32_t kBase = 0x1000;  // the input's bytes after the set-up record live here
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
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(at < n ? p[at++] : 0) << (8 * i);
    return v;
  }
  uint16_t U16() { return uint16_t(U32() & 0xFFFF); }
  uint8_t U8() { return uint8_t(U32() & 0xFF); }
  float F32() {
    const uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // An address inside or a little past the guest memory.
  uint32_t Address(uint32_t size) { return U32() % (size + 64); }
};

void SetUpVoice(Reader& r, audio::Voice& v, uint32_t size) {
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
  for (int i = r.U8() % 4; i > 0; --i) {
    const uint8_t kind = r.U8();
    if (kind % 2 == 0) {
      audio::QueuePacket(v, r.Address(size));  // a descriptor among the input's bytes
      continue;
    }
    // A descriptor of its own: an empty packet, one below a frame or an ADPCM
    // block, or one of the input's size, on page 0, just before the missing
    // page or at an address of the input's.
    const uint32_t unit = v.format_tag == audio::kFormatXboxAdpcm ? 36u * v.channels : v.block_align;
    const uint32_t bytes[3] = {0, r.U8() % unit, r.U16()};
    const uint32_t packet_size = bytes[kind / 2 % 3];
    const uint32_t buffers[3] = {0, kHole - packet_size, r.Address(size)};
    const uint32_t descriptor = kDescriptors + 32 * (v.guest_object == 0x10 ? i : 4 + i);
    audio::Store32(descriptor, buffers[kind / 6 % 3]);
    audio::Store32(descriptor + 4, packet_size);
    audio::Store32(descriptor + 8, r.Address(size));
    audio::Store32(descriptor + 12, r.Address(size));
    audio::Store32(descriptor + 16, r.U8());
    audio::QueuePacket(v, descriptor);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSetUp) return 0;
  const audiotest::GuestPages& memory = Memory();
  memory.Clear();
  memory.Fill(kBase, data + kSetUp, uint32_t(std::min<size_t>(size - kSetUp, kBody)));
  audio::Guest = {};
  audio::Guest.base = memory.data();
  audio::Guest.size = memory.size();
  audio::Guest.range_valid = [](uint32_t address, uint32_t length) { return Memory().Readable(address, length); };
  audio::Guest.signal_event = [](uint32_t) { return true; };
  audio::Guest.allocate_contiguous = [](uint32_t) -> uint32_t { return 0; };  // none left
  audio::Voices.clear();
  audio::ClearCallbackQueue();

  Reader r{data, kSetUp};
  const uint32_t guest_size = memory.size();
  SetUpVoice(r, audio::CreateVoice(0x10), guest_size);
  Reader second{data + kSetUp / 2, kSetUp / 2};
  SetUpVoice(second, audio::CreateVoice(0x20), guest_size);
  std::vector<float> out(6 * 300);
  audio::Mix(out.data(), 300);
  audio::Mix(out.data(), 17);
  audio::FlushPackets(audio::Voices.begin()->second);
  audio::ThreadCallbacks.clear();
  return 0;
}
