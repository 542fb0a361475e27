// Creation of guest sound buffers and streams, the start of the audio
// output and of the "dsound" callback worker, and the delivery of stream
// callbacks to guest code (DirectSoundDoWork, the worker, the overrides).
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "audio/dsound_call.h"
#include "audio/guest_allocation.h"
#include "audio/mixer.h"
#include "audio/output.h"
#include "host/log.h"
#include "kernel/dispatch_level.h"
#include "kernel/dispatcher.h"
#include "kernel/memory.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "runtime/game_code.h"
#include "runtime/runtime.h"

namespace audio {
namespace {

constexpr uint32_t kStreamMethods = 0x004EF970;
constexpr uint32_t kStreamMethods2 = 0x004EF960;

bool g_started = false;   // under DirectSoundLock
bool g_stopping = false;  // under DirectSoundLock
kernel::ThreadRef g_worker;
std::promise<void> g_worker_left;
std::atomic<uint32_t> g_bad_callbacks{0};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool GuestRangeValid(uint32_t address, uint32_t length) {
  if (length == 0) return kernel::IsGuestAddressValid(address);
  const uint64_t end = uint64_t(address) + length;
  for (uint64_t page = address & ~uint64_t(kernel::kPageSize - 1); page < end; page += kernel::kPageSize)
    if (!kernel::IsGuestAddressValid(uint32_t(page))) return false;
  return true;
}

void HoldGuestMemory(void (*pass)(void*), void* context) {
  const kernel::GuestMemoryGuard guard;
  pass(context);
}

bool SignalGuestEvent(uint32_t handle) {
  const kernel::ObjectRef object = kernel::LookupHandle(handle);
  if (!object) return false;
  kernel::SignalObject(*object);
  return true;
}

uint32_t AllocateSampleMemory(uint32_t size) { return kernel::AllocateContiguous(size, 0, 0xFFFFFFFF, 4); }

bool CallableGuestCode(uint32_t address) {
  return x86_has_function(address) || runtime::OutsideRow(address) != nullptr ||
         runtime::LookupCallback(address) != nullptr;
}

void CallbackWorker(X86Context& ctx) {
  for (;;) {
    std::vector<PendingCallback> records;
    {
      std::unique_lock<std::mutex> lock(DirectSoundLock);
      CallbackSignal.wait_for(lock, std::chrono::milliseconds(50));
      if (g_stopping) break;
      records = TakeWorkerCallbacks(NowMs());
    }
    DeliverCallbacks(ctx, records);
    kernel::RestoreCallbackLevel(0);
  }
  g_worker_left.set_value();
  ParkStoppedThread();
}

// The common part of buffer and stream creation: the guest object and its
// voice with the descriptor's format, mix bins, 3D flag and headroom.
// DSERR_OUTOFMEMORY when guest memory runs out, DSERR_INVALIDPARAM for an
// unreadable descriptor or output word; then no voice exists.
uint32_t CreateObject(uint32_t descriptor, uint32_t out, bool stream) {
  BindGuestMemory();
  const uint32_t descriptor_size = stream ? 24 : 20;
  if (!Readable(descriptor, descriptor_size) || !Readable(out, 4)) return kDsErrInvalidParam;
  std::lock_guard<std::mutex> lock(DirectSoundLock);
  Start();
  const uint32_t flags = Load32(descriptor + (stream ? 0 : 4));
  const uint32_t object = kernel::AllocatePool(stream ? 128 : 64, 16);
  if (object == 0) return kDsErrOutOfMemory;
  Voice scratch;  // read into a scratch voice first: a bad record creates nothing
  const uint32_t format = Load32(descriptor + (stream ? 8 : 12));
  const uint32_t mix_bins = Load32(descriptor + (stream ? 20 : 16));
  if ((format != 0 && !ReadFormat(scratch, format)) || !LoadMixBins(scratch, mix_bins)) {
    kernel::FreePool(object);
    return kDsErrInvalidParam;
  }
  scratch.guest_object = object;
  scratch.is_3d = (flags & 0x10) != 0;
  scratch.headroom_gain = DefaultHeadroomGain(flags);
  if (stream) {
    scratch.is_stream = 1;
    scratch.max_packets = std::max<uint32_t>(Load32(descriptor + 4), 1);
    scratch.callback = Load32(descriptor + 12);
    scratch.callback_context = Load32(descriptor + 16);
    Store32(object, kStreamMethods);
    Store32(object + 4, kStreamMethods2);
  } else if (const uint32_t size = Load32(descriptor + 8); size != 0) {
    const uint32_t data = AllocateSampleMemory(size);
    if (data == 0) {
      kernel::FreePool(object);
      return kDsErrOutOfMemory;
    }
    scratch.data = scratch.owned_data = data;
    scratch.data_bytes = scratch.play_length = scratch.loop_length = size;
  }
  CreateVoice(object) = std::move(scratch);
  Store32(out, object);
  return kOk;
}

}  // namespace

void BindGuestMemory() {
  // Once per process: every thread (the mixer too) reads the settings
  // without a lock, so they are written once, before any override uses them.
  static std::once_flag bound;
  if (kernel::GuestBase == nullptr) return;
  std::call_once(bound, [] {
    Guest.range_valid = GuestRangeValid;
    Guest.store_word = kernel::StoreGuestWord;
    Guest.hold_memory = HoldGuestMemory;
    Guest.signal_event = SignalGuestEvent;
    Guest.allocate_contiguous = AllocateSampleMemory;
    Guest.free_contiguous = kernel::FreeContiguous;
    Guest.allocation_size = kernel::AllocationSize;
    Guest.allocate_pool = kernel::AllocatePool;
    Guest.size = uint64_t(1) << 32;
    Guest.base = kernel::GuestBase;
  });
}

void Start() {
  if (g_started) return;
  g_started = true;
  StartOutput(Mix);
  g_worker = kernel::StartHostThread("dsound", CallbackWorker);
  if (!g_worker) Log(LogError, "dsound: the callback worker could not be started");
}

void Stop() {
  {
    std::lock_guard<std::mutex> lock(DirectSoundLock);
    if (!g_started || g_stopping) return;
    g_stopping = true;
    CallbackSignal.notify_all();
  }
  StopOutput();
  if (g_worker) g_worker_left.get_future().wait();
}

void DestroyGuestVoice(Voice& voice) {
  const uint32_t object = voice.guest_object;
  if (voice.owned_data != 0) kernel::FreeContiguous(voice.owned_data);
  ReleaseVoice(object);
  kernel::FreePool(object);
}

void DeliverCallbacks(X86Context& ctx, const std::vector<PendingCallback>& records) {
  for (const PendingCallback& r : records) {
    if (!CallableGuestCode(r.callback)) {
      if (g_bad_callbacks.fetch_add(1) < 8) Log(LogWarning, "dsound: stream callback %08X is not guest code", r.callback);
      continue;
    }
    const uint32_t args[3] = {r.stream_context, r.packet_context, r.status};
    x86_call(ctx, r.callback, args, 3);
  }
}

}  // namespace audio

using audio::Arg;

// DirectSoundCreateBuffer(descriptor, out)
VARNIX_OVERRIDE(sub_00499B6F) { audio::Finish(ctx, audio::CreateObject(Arg(ctx, 0), Arg(ctx, 1), false), 2); }
// IDirectSound_CreateSoundBuffer(this, descriptor, out, outer)
VARNIX_OVERRIDE(sub_FFFF006A) { audio::Finish(ctx, audio::CreateObject(Arg(ctx, 1), Arg(ctx, 2), false), 4); }
// DirectSoundCreateStream(descriptor, out)
VARNIX_OVERRIDE(sub_00499BC6) { audio::Finish(ctx, audio::CreateObject(Arg(ctx, 0), Arg(ctx, 1), true), 2); }
// IDirectSound_CreateSoundStream(this, descriptor, out, outer)
VARNIX_OVERRIDE(sub_FFFFFF0F) { audio::Finish(ctx, audio::CreateObject(Arg(ctx, 1), Arg(ctx, 2), true), 4); }

// DirectSoundDoWork(): the completed packets' callbacks on the game's thread.
VARNIX_OVERRIDE(sub_004980C2) {
  audio::BindGuestMemory();
  audio::LastDoWorkMs.exchange(audio::NowMs());
  std::vector<audio::PendingCallback> records;
  {
    std::lock_guard<std::mutex> lock(audio::DirectSoundLock);
    records = audio::TakeCallbackQueue();
  }
  audio::DeliverCallbacks(ctx, records);
  audio::Finish(ctx, 0, 0);
}
