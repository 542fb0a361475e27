/*
 * Keeps the state that belongs to the sound device and not to one voice, and answers queries
 * computed from it. An effects image passes through LoadEffectsImage, which gives each effect pool
 * memory, builds the guest descriptor and publishes the parameter blocks in EffectData;
 * SetEffectData and GetEffectData then copy to and from those blocks. DirectSoundLock guards
 * EffectData and the voices: the loader takes the lock itself, while the functions that touch
 * voices, headroom or effect data expect the caller to hold it. A separate scan lists library
 * entries that no override covers.
 */
#include "audio/device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "audio/effects/effects_image.h"
#include "audio/gains.h"
#include "audio/guest_access.h"
#include "audio/output_state.h"
#include "audio/voices.h"
#include "host/log.h"

namespace audio {

uint32_t DirectSoundObject = 0;
std::vector<EffectDataEntry> EffectData;

const std::array<uint32_t, 97> OverriddenFunctions = {
    0x00499B28, 0x0049704A, 0x0049707B, 0xFFFF005B, 0xFFFF006D, 0x00497F45, 0x00498974, 0xFFFFFF14, 0xFFFF006F,
    0xFFFF006B, 0xFFFF0070, 0x00499450, 0xFFFF006E, 0xFFFF0071, 0x0049988A, 0x0049992D, 0x00499962, 0x004998F8,
    0x004998AE, 0x00497FA8, 0x004980C2, 0x00497F61, 0xFFFF006C, 0xFFFF0069, 0x00497F88, 0xFFFF0065, 0xFFFF005D,
    0xFFFF0061, 0xFFFF0064, 0xFFFF0066, 0xFFFF0067, 0xFFFF005C, 0xFFFF005F, 0xFFFF0075, 0x00499B6F, 0xFFFF006A,
    0x00497065, 0x00497060, 0x00498F59, 0x00497FF8, 0x0049801C, 0xFFFF0062, 0x00498034, 0x00498050, 0xFFFF005E,
    0x00498070, 0x00497FC0, 0x004988F4, 0xFFFF0060, 0x00497FDC, 0xFFFF0063, 0x00498910, 0x0049892C, 0x00498950,
    0x00498994, 0x004989C9, 0x004989FE, 0x00499BC6, 0x00497814, 0xFFFF0005, 0x0049785B, 0x004978A9, 0x004979A8,
    0x004979F9, 0x00497910, 0x0049795D, 0x00497AC1, 0x00497A70, 0x00497EF3, 0xFFFF0006, 0xFFFF0004, 0xFFFF0007,
    0xFFFF000B, 0xFFFF000C, 0xFFFF0009, 0xFFFF000A, 0xFFFF000D, 0xFFFF000E, 0xFFFF0008, 0xFFFF0068, 0xFFFFFF0F,
    0xFFFFFF10, 0xFFFFFF11, 0xFFFFFF15, 0xFFFFFF16, 0xFFFFFF17, 0xFFFFFF18, 0xFFFFFF19, 0xFFFFFF1A, 0xFFFFFF1B,
    0xFFFFFF1C, 0xFFFFFF1D, 0xFFFFFF1E, 0xFFFFFF1F, 0xFFFFFF20, 0xFFFFFF21, 0xFFFFFF22,
};

namespace {

constexpr uint32_t DirectSoundCreateAddress = 0x00499B28;
constexpr uint32_t MaxEffects = 64;

bool Overridden(uint32_t address) {
  return std::find(OverriddenFunctions.begin(), OverriddenFunctions.end(), address) != OverriddenFunctions.end();
}

// A word that does not fit wholly inside the image reads as 0, so an empty or truncated image
// yields no effects. Comparing by subtraction keeps a large offset from wrapping past the check.
uint32_t ImageWord(std::span<const uint8_t> image, uint64_t offset) {
  if (offset > image.size() || image.size() - offset < 4) return 0;
  uint32_t w;
  std::memcpy(&w, image.data() + offset, 4);
  return w;
}

// A zero size yields a non-null pointer that only tells the caller the effect and offset are
// valid; it is not for reading or writing.
uint8_t* EffectSpan(uint32_t effect, uint32_t offset, uint32_t size) {
  if (effect >= EffectData.size()) return nullptr;
  const EffectDataEntry& e = EffectData[effect];
  if (e.size < offset || e.size - offset < size || e.address == 0) return nullptr;
  return size ? GuestAccess().Span(e.address + offset, size) : Guest.base + e.address;
}

// A zero-filled pool block of max(size, 64) bytes; 0 when none is left.
uint32_t ZeroBlock(uint32_t size) {
  // The minimum gives even a zero-sized region an address of its own.
  const uint32_t bytes = std::max<uint32_t>(size, 64);
  const uint32_t block = GuestAccess().AllocatePool(bytes, 16);
  if (uint8_t* p = block ? GuestAccess().Span(block, bytes) : nullptr) std::memset(p, 0, bytes);
  return block;
}

}  // namespace

FreeVoiceCounts CountFreeVoices() {
  // Signed, because the voices can use more than the budget; the result is clamped at 0.
  int64_t two_d = 192, three_d = 64;
  for (const auto& [address, voice] : Voices) {
    // A 3D voice costs one whatever its channels. Others cost one per started pair, with at most 8
    // channels counted: 1 or 2 channels cost 1, 6 cost (6 - 1) / 2 + 1 = 3.
    if (voice.is_3d)
      --three_d;
    else
      two_d -= (std::min<int64_t>(voice.channels, 8) - 1) / 2 + 1;
  }
  return {uint32_t(std::max<int64_t>(two_d, 0)), uint32_t(std::max<int64_t>(three_d, 0))};
}

uint32_t SpeakerConfig() {
  if (IsOutputSurround()) return 0x10002;
  return IsOutputMono() ? 1 : 0;
}

// Only the low three bits are kept, so 9 is stored as 1.
void SetMixBinHeadroom(uint32_t bin, uint32_t headroom) {
  if (bin <= 31) MixBinHeadroom[bin] = uint8_t(headroom & 7);
}

void SynchPlayback() {
  for (auto& [address, voice] : Voices) voice.sync_paused = false;
}

uint32_t SetEffectData(uint32_t effect, uint32_t offset, uint32_t data, uint32_t size) {
  uint8_t* target = EffectSpan(effect, offset, size);
  const uint8_t* source = size ? GuestAccess().Span(data, size) : nullptr;
  if (target == nullptr || data == 0 || (size != 0 && source == nullptr)) return kDsErrInvalidCall;
  // Both ranges lie in guest memory and may overlap, hence memmove.
  if (size) std::memmove(target, source, size);
  return kOk;
}

uint32_t GetEffectData(uint32_t effect, uint32_t offset, uint32_t out, uint32_t size) {
  const uint8_t* source = EffectSpan(effect, offset, size);
  uint8_t* target = size ? GuestAccess().Span(out, size) : nullptr;
  if (source == nullptr || out == 0 || (size != 0 && target == nullptr)) return kDsErrInvalidCall;
  if (size) std::memmove(target, source, size);
  return kOk;
}

uint32_t SampleTime() {
  using Clock = std::chrono::steady_clock;
  static const int64_t first = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  // 48000 / 10^9 reduces to 3 / 62500: one second, 10^9 ns, gives 48000. Multiplying first keeps
  // the precision.
  return uint32_t((now - first) * 3 / 62500);
}

// Must be called without DirectSoundLock, which is not recursive and is taken below.
uint32_t LoadEffectsImage(std::span<const uint8_t> bytes, const char* name, uint32_t image_location) {
  const uint32_t d = ImageWord(bytes, 2052), e = ImageWord(bytes, 2060);
  // Summed in 64 bits so that large counts cannot wrap back into the image: d = 10 and e = 5 give
  // 2072 + 60 = 2132.
  const uint64_t table = 2072 + 4 * (uint64_t(d) + e);
  uint32_t n = std::min(ImageWord(bytes, table), MaxEffects);
  const uint32_t header = ImageWord(bytes, table + 4);
  Log(LogVerbose, "dsound: effects image %s, %u effects", name, n);

  const kernel::GuestAccess& guest = GuestAccess();
  // Two header words, then 32 bytes per effect: four pairs of address and size.
  const uint32_t descriptor = ZeroBlock(8 + 32 * n);
  if (descriptor == 0) {
    Log(LogError, "dsound: no guest memory for the effects image %s", name);
    return 0;
  }
  uint8_t* out = guest.Span(descriptor, 8 + 32 * n);
  std::memcpy(out, &n, 4);
  std::memcpy(out + 4, &header, 4);
  std::vector<EffectDataEntry> entries;
  std::vector<uint32_t> states;
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t i = 0; i < 4; ++i) {
      const uint64_t pair = table + 8 + 32 * uint64_t(v) + 8 * i;
      // A pair beyond the image counts as offset 0 and size 0, but still gets a zeroed block.
      const bool inside = pair + 8 <= bytes.size();
      const uint32_t offset = inside ? ImageWord(bytes, pair) : 0;
      const uint32_t size = inside ? ImageWord(bytes, pair + 4) : 0;
      const uint32_t block = ZeroBlock(size);
      // Only the second region takes its contents from the image and becomes the effect's
      // parameter memory; the other three start zeroed. If its source range does not fit, it stays
      // zeroed too.
      if (i == 1) {
        if (block != 0 && size != 0 && offset <= bytes.size() && bytes.size() - offset >= size)
          std::memcpy(guest.Span(block, size), bytes.data() + offset, size);
        entries.push_back({block, size});
        states.push_back(block);
      }
      // The block's guest address replaces the image offset. For v = 1, i = 2 it goes to byte 8 +
      // 32 + 16 = 56 and the size to byte 60.
      std::memcpy(out + 8 + 32 * v + 8 * i, &block, 4);
      std::memcpy(out + 12 + 32 * v + 8 * i, &size, 4);
    }
  }
  uint32_t reverb_index = 0xFFFFFFFF;
  // Reset on failure, so an unreadable record passes -1 on, just as a missing one does.
  if (image_location != 0 && !kernel::LoadGuest(guest, image_location, reverb_index)) reverb_index = 0xFFFFFFFF;

  // Entries and analysis change under one lock, so no holder sees the parameter blocks of one
  // image with the records of another.
  std::lock_guard<std::mutex> lock(DirectSoundLock);
  EffectData = std::move(entries);
  AnalyseEffectsImage(EffectRecords(), guest, bytes, uint32_t(std::min<uint64_t>(table, 0xFFFFFFFF)), states,
                      int32_t(reverb_index));
  return descriptor;
}

std::string UnreplacedDirectSoundFunctions(const kernel::XbeImage& image, bool (*translated)(uint32_t)) {
  uint64_t start = 0, end = 0;
  for (const kernel::XbeSection& s : image.sections) {
    // The section holding DirectSoundCreate bounds the library's code. If none holds it, both
    // bounds stay 0 and every address below is rejected.
    if (DirectSoundCreateAddress >= s.virtualAddress &&
        uint64_t(DirectSoundCreateAddress) < uint64_t(s.virtualAddress) + s.virtualSize) {
      start = s.virtualAddress;
      end = uint64_t(s.virtualAddress) + s.virtualSize;
    }
  }
  std::string text;
  for (const kernel::XbeSection& s : image.sections) {
    if (s.name != ".XTLID") continue;
    const uint64_t limit = std::min(s.rawSize, s.virtualSize);
    for (uint64_t at = 0; at + 8 <= limit; at += 8) {
      const uint64_t file = uint64_t(s.rawAddress) + at;
      if (file + 8 > image.bytes.size()) break;
      uint32_t id, address;
      std::memcpy(&id, image.bytes.data() + file, 4);
      std::memcpy(&address, image.bytes.data() + file + 4, 4);
      if ((id >> 16) != 0x000B || address < start || address >= end) continue;
      if (!translated(address) || Overridden(address)) continue;
      // 0xE9 is a near jump whose displacement counts from the next instruction: at 0x1000 with
      // 0x20 it lands at 0x1025. Unsigned arithmetic lets backward jumps wrap correctly. Only one
      // jump is followed.
      if (const uint8_t* code = GuestAccess().Span(address, 5); code && code[0] == 0xE9) {
        int32_t displacement;
        std::memcpy(&displacement, code + 1, 4);
        if (Overridden(uint32_t(address + 5 + uint32_t(displacement)))) continue;
      }
      char entry[32];
      std::snprintf(entry, sizeof(entry), " %05X at %08X", id, address);
      text += entry;
    }
  }
  return text;
}

}  // namespace audio
