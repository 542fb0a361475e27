#pragma once
// The frame every DirectSound override shares: stack arguments, the lock,
// the voice of `this`, the result in eax and the stdcall pop. The stream
// frame also delivers the guest callbacks that a flush on this thread took
// over, after the lock is released.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/guest_allocation.h"
#include "audio/guest_memory.h"
#include "audio/packets.h"
#include "audio/voices.h"
#include "kernel/memory.h"
#include "runtime/override.h"

namespace audio {

// Stack argument n of the guest call; 0 is `this`.
inline uint32_t Arg(const X86Context& ctx, int n) { return kernel::ReadGuest32(ctx.esp + 4 + 4 * uint32_t(n)); }
inline float FloatArg(const X86Context& ctx, int n) {
  const uint32_t bits = Arg(ctx, n);
  float value;
  __builtin_memcpy(&value, &bits, 4);
  return value;
}

inline void Finish(X86Context& ctx, uint32_t result, int args) {
  ctx.eax = result;
  ctx.esp += 4 + 4 * uint32_t(args);
}

// Calls the records' guest callbacks in order on this thread's context.
void DeliverCallbacks(X86Context& ctx, const std::vector<PendingCallback>& records);

// effect(Voice&) -> result, under the lock; E_FAIL when `this` names no voice.
template <typename Effect>
void BufferCall(X86Context& ctx, int args, Effect effect) {
  BindGuestMemory();
  uint32_t result;
  {
    std::lock_guard<std::mutex> lock(DirectSoundLock);
    Voice* voice = FindVoice(Arg(ctx, 0));
    result = voice ? effect(*voice) : kEFail;
  }
  Finish(ctx, result, args);
}

template <typename Effect>
void StreamCall(X86Context& ctx, int args, Effect effect) {
  BindGuestMemory();
  uint32_t result;
  std::vector<PendingCallback> records;
  {
    std::lock_guard<std::mutex> lock(DirectSoundLock);
    Voice* voice = FindVoice(Arg(ctx, 0));
    result = voice ? effect(*voice) : kEFail;
    records.swap(ThreadCallbacks);
  }
  DeliverCallbacks(ctx, records);
  Finish(ctx, result, args);
}

}  // namespace audio

// A setting that buffers and streams share: one body, both exports.
#define DSOUND_VOICE_SETTER(buffer_export, stream_export, args, ...)                                     \
  VARNIX_OVERRIDE(buffer_export) { ::audio::BufferCall(ctx, args, [&](::audio::Voice& voice) __VA_ARGS__); } \
  VARNIX_OVERRIDE(stream_export) { ::audio::StreamCall(ctx, args, [&](::audio::Voice& voice) __VA_ARGS__); }
