// The sample title's sound, played through the DirectSound overrides the
// way the game's code calls them (stdcall arguments and a return address on
// the guest stack, the override pops them). In order, each a tone of its
// own so that a recording can tell them apart:
//   440 Hz  a 16-bit PCM buffer, played once;
//   660 Hz  an Xbox ADPCM buffer at 24 kHz that the title encodes itself;
//   1000 Hz a stereo buffer looping one period, on the left channel only;
//   1320 Hz a stream of three packets whose completions call a callback;
//   1760 Hz a stream of two packets whose completions set events;
//   600 Hz  a mono 3D voice moving from the listener's left to the right.
// Output starts with the first buffer; the tones wait until it has settled.
#include "tests/game/guest.h"

SUB(00499B6F);  // DirectSoundCreateBuffer(descriptor, out)
SUB(00499BC6);  // DirectSoundCreateStream(descriptor, out)
SUB(00498070);  // IDirectSoundBuffer_Lock
SUB(00497060);  // IDirectSoundBuffer_Unlock
SUB(00497FF8);  // IDirectSoundBuffer_Play(this, 0, 0, flags)
SUB(0049801C);  // IDirectSoundBuffer_Stop(this)
SUB(00498910);  // IDirectSoundBuffer_SetMixBins(this, block)
SUB(00498994);  // IDirectSoundBuffer_SetPosition(this, x, y, z, apply)
SUB(00497065);  // IDirectSoundBuffer_Release(this)
SUB(004979F9);  // CDirectSoundStream_Process(this, packet, 0)
SUB(0049785B);  // CDirectSoundStream_Release(this)
SUB(004980C2);  // DirectSoundDoWork()

namespace {

enum : uint32_t {
  kKeDelayExecutionThread = 99,
  kMmAllocateContiguousMemory = 165,
  kMmFreeContiguousMemory = 171,
  kNtClose = 187,
  kNtCreateEvent = 189,
  kNtWaitForSingleObjectEx = 234,
};

// The sound's block at the end of the .data section (tests/game/default.toml);
// the packets' samples are in contiguous memory the title allocates.
enum : uint32_t {
  kBlock = 0x0001B000,
  kObjects = kBlock + 0x000,     // guest objects: pcm, adpcm, loop, 3d, stream, event stream
  kLockOut = kBlock + 0x020,     // pointer 1, bytes 1, pointer 2, bytes 2
  kInterval = kBlock + 0x030,    // i64 relative time-out
  kCallbacks = kBlock + 0x038,   // completions seen by the stream callback
  kLastStatus = kBlock + 0x03C,  // status the callback saw last
  kEvents = kBlock + 0x040,      // two event handles
  kResults = kBlock + 0x050,     // per-part results the title prints
  kFormat = kBlock + 0x100,      // a format record (16 bytes)
  kDescriptor = kBlock + 0x120,  // a buffer or stream descriptor (24 bytes)
  kMixBins = kBlock + 0x140,     // count, pairs address, two pairs
  kPackets = kBlock + 0x200,     // packet descriptors, 0x20 each; completed size at +0x14, status at +0x18
  kPacketData = kBlock + 0x300,  // the address of the packets' samples
};

constexpr uint32_t kPacketBytes = 9600;  // 0.1 s of 16-bit mono at 48 kHz
constexpr uint32_t kReturnAddress = 0x00011FE8;
constexpr KernelCaller<kReturnAddress> Kernel;
constexpr float kPi = 3.14159265358979f;

template <typename... A>
uint32_t Ds(X86Context& ctx, uint8_t* base, void (*method)(X86Context&, uint8_t*), A... args) {
  const uint32_t values[] = {uint32_t(args)..., 0};
  for (int i = int(sizeof...(A)); i-- > 0;) Push(ctx, base, values[i]);
  Push(ctx, base, kReturnAddress);
  method(ctx, base);
  return ctx.eax;
}

uint32_t FloatBits(float f) {
  uint32_t bits;
  __builtin_memcpy(&bits, &f, 4);
  return bits;
}
void Write16(uint8_t* base, uint32_t address, int16_t v) { __builtin_memcpy(base + address, &v, 2); }

// A sine without a math library: the oscillator recurrence, seeded by a
// Taylor series of cos.
struct Sine {
  float a, b, k;
  Sine(float hz, float rate, float amplitude) {
    const float w = 2 * kPi * hz / rate;
    float c = 1, term = 1;
    for (int n = 1; n < 12; ++n) {
      term *= -w * w / float((2 * n - 1) * (2 * n));
      c += term;
    }
    k = 2 * c;
    a = 0;
    // sin(-w) from cos: -sqrt(1 - c^2) by Newton's method.
    float s = w;
    for (int i = 0; i < 8; ++i) s = 0.5f * (s + (1 - c * c) / s);
    b = -s * amplitude;
  }
  int16_t Next() {
    const float v = a;
    const float n = k * a - b;
    b = a;
    a = n;
    return int16_t(v * 32767);
  }
};

void Sleep(X86Context& ctx, uint8_t* base, int32_t ms) {
  const int64_t interval = -int64_t(ms) * 10000;
  __builtin_memcpy(base + kInterval, &interval, 8);
  Kernel(ctx, base, kKeDelayExecutionThread, 0, 0, kInterval);
}

void Format(uint8_t* base, uint16_t tag, uint16_t channels, uint32_t rate, uint16_t block_align, uint16_t bits) {
  Write16(base, kFormat, int16_t(tag));
  Write16(base, kFormat + 2, int16_t(channels));
  Write32(base, kFormat + 4, rate);
  Write32(base, kFormat + 8, rate * block_align);
  Write16(base, kFormat + 12, int16_t(block_align));
  Write16(base, kFormat + 14, int16_t(bits));
}

// Creates a buffer of `bytes` in the current format; its object goes to slot.
uint32_t CreateBuffer(X86Context& ctx, uint8_t* base, uint32_t slot, uint32_t bytes, uint32_t flags) {
  for (uint32_t i = 0; i < 24; i += 4) Write32(base, kDescriptor + i, 0);
  Write32(base, kDescriptor + 4, flags);
  Write32(base, kDescriptor + 8, bytes);
  Write32(base, kDescriptor + 12, kFormat);
  Ds(ctx, base, sub_00499B6F, kDescriptor, kObjects + 4 * slot);
  return Read32(base, kObjects + 4 * slot);
}

// Locks the whole buffer; the guest address of its sample memory, or 0.
uint32_t LockAll(X86Context& ctx, uint8_t* base, uint32_t buffer) {
  if (Ds(ctx, base, sub_00498070, buffer, 0, 0, kLockOut, kLockOut + 4, kLockOut + 8, kLockOut + 12, 1) != 0) return 0;
  return Read32(base, kLockOut);
}

void Unlock(X86Context& ctx, uint8_t* base, uint32_t buffer) {
  Ds(ctx, base, sub_00497060, buffer, Read32(base, kLockOut), Read32(base, kLockOut + 4), 0, 0);
}

// IMA ADPCM encoding of one mono block of 65 samples (frame 0 in the header).
void EncodeBlock(uint8_t* out, const int16_t* in) {
  static const int16_t kSteps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
      31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
      130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
      544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
      2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
      9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  static const int8_t kIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
  int predictor = in[0], index = 30;
  __builtin_memcpy(out, &in[0], 2);
  out[2] = uint8_t(index);
  out[3] = 0;
  for (int k = 0; k < 64; ++k) {
    const int step = kSteps[index];
    int diff = in[k + 1] - predictor, code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    int delta = step >> 3;
    if (diff >= step) { code |= 4; diff -= step; delta += step; }
    if (diff >= step >> 1) { code |= 2; diff -= step >> 1; delta += step >> 1; }
    if (diff >= step >> 2) { code |= 1; delta += step >> 2; }
    predictor += (code & 8) ? -delta : delta;
    predictor = predictor < -32768 ? -32768 : predictor > 32767 ? 32767 : predictor;
    index += kIndex[code & 7];
    index = index < 0 ? 0 : index > 88 ? 88 : index;
    uint8_t& byte = out[4 + k / 2];
    byte = (k & 1) ? uint8_t(byte | (code << 4)) : uint8_t(code);
  }
}

// Queues packet `n` of `tone` on a stream; completions land in the packet's words.
void QueuePacket(X86Context& ctx, uint8_t* base, uint32_t stream, uint32_t n, Sine& tone, uint32_t context) {
  const uint32_t data = Read32(base, kPacketData) + n * kPacketBytes, descriptor = kPackets + 0x20 * n;
  for (uint32_t i = 0; i < kPacketBytes / 2; ++i) Write16(base, data + 2 * i, tone.Next());
  Write32(base, descriptor, data);
  Write32(base, descriptor + 4, kPacketBytes);
  Write32(base, descriptor + 8, descriptor + 0x14);
  Write32(base, descriptor + 12, descriptor + 0x18);
  Write32(base, descriptor + 16, context);
  Ds(ctx, base, sub_004979F9, stream, descriptor, 0);
}

uint32_t CreateStream(X86Context& ctx, uint8_t* base, uint32_t slot, uint32_t callback) {
  Format(base, 1, 1, 48000, 2, 16);
  for (uint32_t i = 0; i < 24; i += 4) Write32(base, kDescriptor + i, 0);
  Write32(base, kDescriptor + 4, 4);
  Write32(base, kDescriptor + 8, kFormat);
  Write32(base, kDescriptor + 12, callback);
  Write32(base, kDescriptor + 16, 0x5EED);
  Ds(ctx, base, sub_00499BC6, kDescriptor, kObjects + 4 * slot);
  return Read32(base, kObjects + 4 * slot);
}

}  // namespace

// The stream's completion callback: VOID CALLBACK (stream context, packet context, status).
SUB(000118C0) {
  const uint32_t stream_context = Arg(ctx, base, 0), status = Arg(ctx, base, 2);
  if (stream_context == 0x5EED) Write32(base, kCallbacks, Read32(base, kCallbacks) + 1);
  Write32(base, kLastStatus, status);
  ctx.esp += 16;
}

namespace {

// Plays the sequence; returns 0, or the number of the part that failed.
uint32_t PlaySound(X86Context& ctx, uint8_t* base) {
  // Every buffer and stream first: the output starts with the first one.
  Format(base, 1, 1, 48000, 2, 16);
  const uint32_t pcm = CreateBuffer(ctx, base, 0, 2 * 14400, 0);
  Format(base, 0x69, 1, 24000, 36, 4);
  const uint32_t adpcm_blocks = 113;  // 0.3 s at 24 kHz
  const uint32_t adpcm = CreateBuffer(ctx, base, 1, 36 * adpcm_blocks, 0);
  Format(base, 1, 2, 48000, 4, 16);
  const uint32_t loop = CreateBuffer(ctx, base, 2, 4 * 48, 0);
  Format(base, 1, 1, 48000, 2, 16);
  const uint32_t spatial = CreateBuffer(ctx, base, 3, 2 * 80, 0x10);
  const uint32_t stream = CreateStream(ctx, base, 4, 0x000118C0);
  const uint32_t events = CreateStream(ctx, base, 5, 0);
  if (!pcm || !adpcm || !loop || !spatial || !stream || !events) return 1;
  Write32(base, kPacketData, Kernel(ctx, base, kMmAllocateContiguousMemory, 5 * kPacketBytes));
  if (Read32(base, kPacketData) == 0) return 6;

  uint32_t data = LockAll(ctx, base, pcm);
  if (data == 0) return 2;
  Sine a440(440, 48000, 0.5f);
  for (uint32_t i = 0; i < 14400; ++i) Write16(base, data + 2 * i, a440.Next());
  Unlock(ctx, base, pcm);

  data = LockAll(ctx, base, adpcm);
  if (data == 0) return 3;
  Sine a660(660, 24000, 0.5f);
  int16_t samples[65];
  samples[64] = a660.Next();
  for (uint32_t b = 0; b < adpcm_blocks; ++b) {
    samples[0] = samples[64];
    for (int s = 1; s <= 64; ++s) samples[s] = a660.Next();
    EncodeBlock(base + data + 36 * b, samples);
  }
  Unlock(ctx, base, adpcm);

  data = LockAll(ctx, base, loop);
  if (data == 0) return 4;
  Sine a1000(1000, 48000, 0.5f);
  for (uint32_t i = 0; i < 48; ++i) {
    Write16(base, data + 4 * i, a1000.Next());
    Write16(base, data + 4 * i + 2, 0);
  }
  Unlock(ctx, base, loop);

  data = LockAll(ctx, base, spatial);
  if (data == 0) return 5;
  Sine a600(600, 48000, 0.5f);
  for (uint32_t i = 0; i < 80; ++i) Write16(base, data + 2 * i, a600.Next());
  Unlock(ctx, base, spatial);
  // The front crosstalk bins place the 3D voice between the ears.
  Write32(base, kMixBins, 2);
  Write32(base, kMixBins + 4, kMixBins + 8);
  Write32(base, kMixBins + 8, 6);
  Write32(base, kMixBins + 12, 0);
  Write32(base, kMixBins + 16, 7);
  Write32(base, kMixBins + 20, 0);
  Ds(ctx, base, sub_00498910, spatial, kMixBins);

  Sleep(ctx, base, 2200);  // the output settles
  Ds(ctx, base, sub_00497FF8, pcm, 0, 0, 0);
  Sleep(ctx, base, 400);
  Ds(ctx, base, sub_00497FF8, adpcm, 0, 0, 0);
  Sleep(ctx, base, 400);
  Ds(ctx, base, sub_00497FF8, loop, 0, 0, 1);
  Sleep(ctx, base, 300);
  Ds(ctx, base, sub_0049801C, loop);
  Sleep(ctx, base, 100);

  // The callback stream: DirectSoundDoWork delivers the completions here.
  Write32(base, kCallbacks, 0);
  Sine a1320(1320, 48000, 0.5f);
  for (uint32_t n = 0; n < 3; ++n) QueuePacket(ctx, base, stream, n, a1320, 0xC0 + n);
  for (int i = 0; i < 100 && Read32(base, kCallbacks) < 3; ++i) {
    Sleep(ctx, base, 10);
    Ds(ctx, base, sub_004980C2);
  }
  Write32(base, kResults, Read32(base, kCallbacks));
  Write32(base, kResults + 4, Read32(base, kPackets + 0x20 * 2 + 0x14));  // completed size of the last packet

  // The event stream: each packet sets its own event.
  Sine a1760(1760, 48000, 0.5f);
  for (uint32_t n = 0; n < 2; ++n) {
    Kernel(ctx, base, kNtCreateEvent, kEvents + 4 * n, 0, 1, 0);  // synchronization event, not signalled
    QueuePacket(ctx, base, events, 3 + n, a1760, Read32(base, kEvents + 4 * n));
  }
  uint32_t signalled = 0;
  for (uint32_t n = 0; n < 2; ++n) {
    const int64_t timeout = -10000000;  // 1 s
    __builtin_memcpy(base + kInterval, &timeout, 8);
    if (Kernel(ctx, base, kNtWaitForSingleObjectEx, Read32(base, kEvents + 4 * n), 0, 0, kInterval) == 0) ++signalled;
    Kernel(ctx, base, kNtClose, Read32(base, kEvents + 4 * n));
  }
  Write32(base, kResults + 8, signalled);
  Sleep(ctx, base, 50);

  // The 3D voice crosses in front of the listener from left to right.
  Ds(ctx, base, sub_00498994, spatial, FloatBits(-3), 0, FloatBits(0.5f), 0);
  Ds(ctx, base, sub_00497FF8, spatial, 0, 0, 1);
  for (int step = 0; step <= 12; ++step) {
    Ds(ctx, base, sub_00498994, spatial, FloatBits(-3 + 0.5f * float(step)), 0, FloatBits(0.5f), 0);
    Sleep(ctx, base, 50);
  }
  Ds(ctx, base, sub_0049801C, spatial);
  Sleep(ctx, base, 100);

  for (uint32_t slot = 0; slot < 4; ++slot) Ds(ctx, base, sub_00497065, Read32(base, kObjects + 4 * slot));
  Ds(ctx, base, sub_0049785B, stream);
  Ds(ctx, base, sub_0049785B, events);
  Kernel(ctx, base, kMmFreeContiguousMemory, Read32(base, kPacketData));
  return 0;
}

}  // namespace

// DWORD SoundMain(): 0 when every part played; the results stay in the block.
extern "C" void SoundMain(X86Context& ctx, uint8_t* base) {
  ctx.eax = PlaySound(ctx, base);
  ctx.esp += 4;
}
