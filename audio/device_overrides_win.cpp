// The DirectSound device object and the library's global functions: creation
// (with the one-time report of the title's DirectSound functions that still
// run their original code), capabilities, speaker configuration, output
// levels, synchronised start, mix-bin headroom, effects images and effect
// parameter memory, the sample clock, and the calls accepted and ignored.
#include <mutex>
#include <string>
#include <vector>

#include "audio/device.h"
#include "audio/dsound_call.h"
#include "audio/guest_access.h"
#include "host/log.h"
#include "kernel/devices.h"
#include "kernel/files.h"
#include "kernel/xbe.h"
#include "runtime/runtime.h"

namespace audio {
namespace {

constexpr uint64_t MaxImageName = 4096;

bool Translated(uint32_t address) { return x86_lookup_function(address) != nullptr; }

uint32_t CreateDevice(uint32_t out) {
  BindGuestMemory();
  std::lock_guard<std::mutex> lock(DirectSoundLock);
  Start();
  if (DirectSoundObject == 0) {
    if (kernel::CurrentXbe != nullptr) {
      const std::string text = UnreplacedDirectSoundFunctions(*kernel::CurrentXbe, Translated);
      if (!text.empty()) Log(LogWarning, "dsound: exports running their original code:%s", text.c_str());
    }
    DirectSoundObject = GuestAccess().AllocatePool(64, 16);
    if (uint8_t* object = GuestAccess().Span(DirectSoundObject, 64)) std::memset(object, 0, 64);
    if (DirectSoundObject == 0) return kDsErrOutOfMemory;
  }
  return WriteOut(out, DirectSoundObject) ? kOk : kDsErrInvalidParam;
}

// The bytes of the title image's section of this name, from guest memory
// (the last section of that name; none gives an empty image).
std::vector<uint8_t> SectionImage(const std::string& name) {
  std::vector<uint8_t> bytes;
  if (kernel::CurrentXbe == nullptr) return bytes;
  const kernel::XbeSection* found = nullptr;
  for (const kernel::XbeSection& s : kernel::CurrentXbe->sections)
    if (s.name == name) found = &s;
  if (found == nullptr) return bytes;
  if (const uint8_t* p = GuestAccess().Span(found->virtualAddress, found->virtualSize))
    bytes.assign(p, p + found->virtualSize);
  return bytes;
}

uint32_t DownloadFromMemory(uint32_t image, uint32_t size, uint32_t location, uint32_t out) {
  BindGuestMemory();
  std::vector<uint8_t> bytes;
  if (const uint8_t* p = size ? GuestAccess().Span(image, size) : nullptr) bytes.assign(p, p + size);
  const uint32_t descriptor = LoadEffectsImage(bytes, "from memory", location);
  if (out != 0) WriteOut(out, descriptor);
  return kOk;
}

uint32_t DownloadNamed(uint32_t name_address, uint32_t location, uint32_t flags, uint32_t out) {
  BindGuestMemory();
  const std::string name = kernel::ReadGuestString(name_address, MaxImageName);
  std::vector<uint8_t> bytes;
  if (flags & 1)
    bytes = SectionImage(name);
  else
    kernel::ReadGuestFile(name, bytes);  // the game's own folders only; nothing when it cannot be read
  const uint32_t descriptor = LoadEffectsImage(bytes, name.c_str(), location);
  if (out != 0) WriteOut(out, descriptor);
  return kOk;
}

template <typename Effect>
uint32_t Locked(Effect effect) {
  BindGuestMemory();
  std::lock_guard<std::mutex> lock(DirectSoundLock);
  return effect();
}

}  // namespace
}  // namespace audio

using audio::Arg;
using audio::Finish;

// DirectSoundCreate(device, out, outer)
VARNIX_OVERRIDE(sub_00499B28) { Finish(ctx, audio::CreateDevice(Arg(ctx, 1)), 3); }

// IDirectSound_GetCaps(this, out caps): free 2D and 3D voices, then two zeros.
VARNIX_OVERRIDE(sub_00497F45) {
  const uint32_t out = Arg(ctx, 1);
  Finish(ctx, audio::Locked([&] {
           if (!audio::Readable(out, 16)) return audio::kDsErrInvalidParam;
           const audio::FreeVoiceCounts free = audio::CountFreeVoices();
           return audio::WriteOutWords(out, {free.two_d, free.three_d, 0, 0}) ? audio::kOk
                                                                            : audio::kDsErrInvalidParam;
         }),
         2);
}

// IDirectSound_GetSpeakerConfig(this, out config)
VARNIX_OVERRIDE(sub_FFFF006D) {
  audio::BindGuestMemory();
  Finish(ctx, audio::WriteOut(Arg(ctx, 1), audio::SpeakerConfig()) ? audio::kOk : audio::kDsErrInvalidParam, 2);
}

// IDirectSound_SynchPlayback(this)
VARNIX_OVERRIDE(sub_00497FA8) {
  Finish(ctx, audio::Locked([] {
           audio::SynchPlayback();
           return audio::kOk;
         }),
         1);
}

// IDirectSound_GetOutputLevels(this, out levels, reset): the host meters
// nothing, so every level reads 0.
VARNIX_OVERRIDE(sub_00497F88) {
  audio::BindGuestMemory();
  const uint32_t out = Arg(ctx, 1);
  static constexpr uint32_t kSilence[16] = {};
  if (out != 0 && audio::Readable(out, 64)) audio::WriteOutWords(out, kSilence, 16);
  Finish(ctx, audio::kOk, 3);
}

// IDirectSound_SetMixBinHeadroom(this, mix bin, headroom)
VARNIX_OVERRIDE(sub_FFFF0070) {
  const uint32_t bin = Arg(ctx, 1), headroom = Arg(ctx, 2);
  Finish(ctx, audio::Locked([&] {
           audio::SetMixBinHeadroom(bin, headroom);
           return audio::kOk;
         }),
         3);
}

// IDirectSound_SetEffectData(this, effect, offset, data, size, apply)
VARNIX_OVERRIDE(sub_FFFF006F) {
  Finish(ctx, audio::Locked([&] { return audio::SetEffectData(Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), Arg(ctx, 4)); }),
         6);
}

// IDirectSound_GetEffectData(this, effect, offset, out, size)
VARNIX_OVERRIDE(sub_FFFF006C) {
  Finish(ctx, audio::Locked([&] { return audio::GetEffectData(Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), Arg(ctx, 4)); }),
         5);
}

// IDirectSound_DownloadEffectsImage(this, image, size, location, out descriptor)
VARNIX_OVERRIDE(sub_00497F61) {
  Finish(ctx, audio::DownloadFromMemory(Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), Arg(ctx, 4)), 5);
}

// XAudioDownloadEffectsImage(name, location, flags, out descriptor)
VARNIX_OVERRIDE(sub_FFFF0075) {
  Finish(ctx, audio::DownloadNamed(Arg(ctx, 0), Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3)), 4);
}

// DirectSoundGetSampleTime()
VARNIX_OVERRIDE(sub_FFFFFF22) { Finish(ctx, audio::SampleTime(), 0); }

// Calls the host has nothing to do for: success, arguments popped.
#define DSOUND_IGNORED(name, args) \
  VARNIX_OVERRIDE(name) { Finish(ctx, audio::kOk, args); }
DSOUND_IGNORED(sub_0049707B, 0)
DSOUND_IGNORED(sub_0049704A, 1)
DSOUND_IGNORED(sub_00499450, 1)
DSOUND_IGNORED(sub_FFFF0069, 1)
DSOUND_IGNORED(sub_FFFF006B, 2)
DSOUND_IGNORED(sub_FFFF0068, 2)
DSOUND_IGNORED(sub_FFFF006E, 3)
DSOUND_IGNORED(sub_FFFF0071, 3)
DSOUND_IGNORED(sub_0049988A, 3)
DSOUND_IGNORED(sub_0049992D, 5)
