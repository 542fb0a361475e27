#pragma once
// The DirectSound device object's side of the audio subsystem: the free-voice
// count, speaker configuration, mix-bin headroom, synchronised start, the
// sample clock, the effects image download and the effects' parameter
// memory, and the one-time report of the title's DirectSound functions that
// still run their original code.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/xbe.h"

namespace audio {

// The one guest DirectSound object (64 bytes of pool memory); 0 until the
// first DirectSoundCreate.
extern uint32_t DirectSoundObject;

// An effect's parameter memory as the last downloaded image placed it.
struct EffectDataEntry {
  uint32_t address = 0;
  uint32_t size = 0;
};
// One entry per effect of the last image, in effect order; under
// audio::DirectSoundLock.
extern std::vector<EffectDataEntry> EffectData;

// Guest addresses of the DirectSound functions this system replaces (and of
// one that has no export of its own).
extern const std::array<uint32_t, 97> OverriddenFunctions;

struct FreeVoiceCounts {
  uint32_t two_d = 0;
  uint32_t three_d = 0;
};
// What is left of the console's 192 two-dimensional and 64 3D voices after
// every buffer and stream. Under audio::DirectSoundLock.
FreeVoiceCounts CountFreeVoices();

// 0x10002 for 5.1 output, 1 for mono, 0 for stereo.
uint32_t SpeakerConfig();
// Under audio::DirectSoundLock: bins above 31 are ignored.
void SetMixBinHeadroom(uint32_t bin, uint32_t headroom);
// Under audio::DirectSoundLock: held buffers and streams start together.
void SynchPlayback();

// Copies between the game's memory and an effect's parameter memory; 0, or
// DSERR_INVALIDCALL for an effect, range or address that does not fit.
// Under audio::DirectSoundLock.
uint32_t SetEffectData(uint32_t effect, uint32_t offset, uint32_t data, uint32_t size);
uint32_t GetEffectData(uint32_t effect, uint32_t offset, uint32_t out, uint32_t size);

// 48 kHz samples since the first call (wraps after 2^32).
uint32_t SampleTime();

// Places an effects image in guest memory, takes its effects as the ones the
// mixer runs and returns the guest address of the descriptor handed to the
// game (0 when guest memory ran out). `image_location` is the game's
// location record (its first word names the listener reverb) or 0. Takes
// audio::DirectSoundLock for the analysis only.
uint32_t LoadEffectsImage(std::span<const uint8_t> bytes, const char* name, uint32_t image_location);

// " %05X at %08X" for every DirectSound entry of the title's ".XTLID"
// sections that lies in the library's code, has translated code and is not
// replaced here (nor a jump to a replaced function); "" when none.
// `translated` tells whether the game-code library holds code at an address.
std::string UnreplacedDirectSoundFunctions(const kernel::XbeImage& image, bool (*translated)(uint32_t));

}  // namespace audio
