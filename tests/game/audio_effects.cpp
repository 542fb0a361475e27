// The sample title's effects: it creates the DirectSound device, downloads
// its own DSP effects image from D: (a reverb on the front left and a
// low-pass filter from the front right into the centre, written at build
// time by tests/sample's effectsimagewriter), sets a hall as its listener's
// reverb, reads a filter coefficient back from the effect's parameter memory
// and plays a short 800 Hz burst whose reverb tail goes on after it.
// Runs after SoundMain: from here on the effects run over every mix pass.
#include "tests/game/guest.h"

SUB(00499B28);  // DirectSoundCreate(device, out, outer)
SUB(00497F45);  // IDirectSound_GetCaps(this, out caps)
SUB(FFFF0075);  // XAudioDownloadEffectsImage(name, location, flags, out descriptor)
SUB(00499962);  // IDirectSound_SetI3DL2Listener(this, block, apply)
SUB(FFFF006C);  // IDirectSound_GetEffectData(this, effect, offset, out, size)
SUB(00499B6F);  // DirectSoundCreateBuffer(descriptor, out)
SUB(00498070);  // IDirectSoundBuffer_Lock
SUB(00497060);  // IDirectSoundBuffer_Unlock
SUB(00497FF8);  // IDirectSoundBuffer_Play(this, 0, 0, flags)
SUB(00497065);  // IDirectSoundBuffer_Release(this)

namespace {

constexpr uint32_t kKeDelayExecutionThread = 99;

// The routine's block: the unused end of the sound's block in .data.
enum : uint32_t {
  kFx = 0x0001B800,
  kName = kFx + 0x000,        // the image's file name
  kLocation = kFx + 0x040,    // the image location record: the reverb's index
  kDescriptor = kFx + 0x044,  // the image descriptor the download hands back
  kDevice = kFx + 0x048,      // the DirectSound object
  kBuffer = kFx + 0x04C,      // the burst's buffer
  kCaps = kFx + 0x050,        // free 2D voices, free 3D voices, 0, 0
  kWord = kFx + 0x060,        // a word of effect parameter memory
  kInterval = kFx + 0x068,    // i64 relative time-out
  kLockOut = kFx + 0x070,     // pointer 1, bytes 1, pointer 2, bytes 2
  kListener = kFx + 0x080,    // I3DL2 listener properties (48 bytes)
  kFormat = kFx + 0x0C0,      // a format record (16 bytes)
  kBufferDesc = kFx + 0x0E0,  // a buffer descriptor (20 bytes)
  kResults = kFx + 0x100,     // effects, filter coefficient, free 2D voices
};

constexpr uint32_t kReturnAddress = 0x00011FDC;
constexpr FunctionCaller<kReturnAddress> Ds;
constexpr KernelCaller<0x00011FD8> Kernel;
constexpr uint32_t kBurstFrames = 7200;  // 0.15 s at 48 kHz

void Text(uint8_t* base, uint32_t at, const char* text) {
  do base[at++] = uint8_t(*text);
  while (*text++);
}

void Sleep(X86Context& ctx, uint8_t* base, int32_t ms) {
  const int64_t interval = -int64_t(ms) * 10000;
  __builtin_memcpy(base + kInterval, &interval, 8);
  Kernel(ctx, base, kKeDelayExecutionThread, 0, 0, kInterval);
}

// A hall: room -500 mB, room HF -300 mB, roll-off 0, decay 1.5 s, HF ratio
// 0.8, reflections -1000 mB after 20 ms, reverb 0 mB after 30 ms, diffusion
// and density 100 %, HF reference 5 kHz.
void HallListener(uint8_t* base) {
  const uint32_t words[12] = {uint32_t(-500), uint32_t(-300), 0, 0x3FC00000, 0x3F4CCCCD, uint32_t(-1000),
                              0x3CA3D70A, 0, 0x3CF5C28F, 0x42C80000, 0x42C80000, 0x459C4000};
  for (uint32_t i = 0; i < 12; ++i) Write32(base, kListener + 4 * i, words[i]);
}

// A mono 16-bit buffer of an 800 Hz triangle (60 samples a period); 0 when
// it cannot be made.
uint32_t BurstBuffer(X86Context& ctx, uint8_t* base) {
  Write32(base, kFormat, 0x00010001);  // PCM, one channel
  Write32(base, kFormat + 4, 48000);
  Write32(base, kFormat + 8, 96000);
  Write32(base, kFormat + 12, 0x00100002);  // block align 2, 16 bits
  for (uint32_t i = 0; i < 20; i += 4) Write32(base, kBufferDesc + i, 0);
  Write32(base, kBufferDesc + 8, 2 * kBurstFrames);
  Write32(base, kBufferDesc + 12, kFormat);
  if (Ds(ctx, base, sub_00499B6F, kBufferDesc, kBuffer) != 0) return 0;
  const uint32_t buffer = Read32(base, kBuffer);
  if (Ds(ctx, base, sub_00498070, buffer, 0, 0, kLockOut, kLockOut + 4, kLockOut + 8, kLockOut + 12, 1) != 0) return 0;
  const uint32_t data = Read32(base, kLockOut);
  for (uint32_t i = 0; i < kBurstFrames; ++i) {
    const int32_t phase = int32_t(i % 60);
    const int32_t v = (phase < 30 ? phase - 15 : 45 - phase) * 1092;  // +-16380
    const int16_t sample = int16_t(v);
    __builtin_memcpy(base + data + 2 * i, &sample, 2);
  }
  Ds(ctx, base, sub_00497060, buffer, data, Read32(base, kLockOut + 4), 0, 0);
  return buffer;
}

// 0, or the number of the step that failed; results in the block.
uint32_t PlayEffects(X86Context& ctx, uint8_t* base) {
  if (Ds(ctx, base, sub_00499B28, 0, kDevice, 0) != 0) return 1;
  const uint32_t device = Read32(base, kDevice);
  if (Ds(ctx, base, sub_00497F45, device, kCaps) != 0) return 2;
  Write32(base, kResults + 8, Read32(base, kCaps));

  Text(base, kName, "D:\\dsstdfx.bin");
  Write32(base, kLocation, 0);  // effect 0 is the listener's reverb
  Ds(ctx, base, sub_FFFF0075, kName, kLocation, 0, kDescriptor);
  const uint32_t descriptor = Read32(base, kDescriptor);
  if (descriptor == 0) return 3;
  Write32(base, kResults, Read32(base, descriptor));
  if (Read32(base, kResults) == 0) return 0;  // no image: the sound stays dry

  HallListener(base);
  Ds(ctx, base, sub_00499962, device, kListener, 0);
  // The filter's coefficient of x[n] as the image placed it.
  if (Ds(ctx, base, sub_FFFF006C, device, 1, 0x1C, kWord, 4) != 0) return 4;
  Write32(base, kResults + 4, Read32(base, kWord));

  const uint32_t buffer = BurstBuffer(ctx, base);
  if (buffer == 0) return 5;
  Ds(ctx, base, sub_00497FF8, buffer, 0, 0, 0);
  Sleep(ctx, base, 1500);  // the burst, then its tail
  Ds(ctx, base, sub_00497065, buffer);
  return 0;
}

}  // namespace

// DWORD SoundEffectsMain(): 0 when every step ran; effects count, the filter
// coefficient read back and the free 2D voices at kResults.
extern "C" void SoundEffectsMain(X86Context& ctx, uint8_t* base) {
  ctx.eax = PlayEffects(ctx, base);
  ctx.esp += 4;
}
