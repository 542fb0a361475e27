/*
 * Turns guest packet descriptors into queued stream packets, and finished or aborted packets into
 * guest memory writes plus a callback record or an event. Records wait in CallbackQueue until a
 * take function empties it, while a flush diverts its own stream's records to the calling thread.
 * Nothing here takes a lock, so callers must already hold DirectSoundLock.
 */
#include "audio/packets.h"

#include "audio/buffer_ops.h"
#include "audio/guest_memory.h"

namespace audio {

std::deque<PendingCallback> CallbackQueue;
std::condition_variable_any CallbackSignal;
thread_local std::vector<PendingCallback> ThreadCallbacks;
std::atomic<int64_t> LastDoWorkMs{0};

void CompletePacket(Voice& voice, const StreamPacket& packet, uint32_t status) {
  // The game may free the words' page at any moment: guarded stores, and a
  // word that is gone is simply not written.
  WriteOut(packet.completed_size_address, status == kOk ? packet.size : packet.consumed);
  WriteOut(packet.status_address, status);
  if (voice.callback != 0) {
    CallbackQueue.push_back({voice.guest_object, voice.callback, voice.callback_context, packet.context, status});
    CallbackSignal.notify_one();
  } else if (packet.context != 0 && Guest.signal_event != nullptr) {
    Guest.signal_event(packet.context);
  }
}

void IdleReset(Voice& voice) {
  // The sync pause always goes, but a plain pause set on an idle stream survives, so its first
  // packet still starts paused.
  voice.sync_paused = false;
  if (voice.stream_active) {
    voice.paused = false;
    voice.stream_active = false;
    voice.stream_ending = false;
  }
}

void FlushPackets(Voice& voice) {
  for (const StreamPacket& packet : voice.packets) CompletePacket(voice, packet, kEAbort);
  std::deque<StreamPacket>().swap(voice.packets);
  voice.cursor = 0;
  // Completion has just appended the aborted records, so this pass moves them behind any older
  // ones of the stream; both lists keep their order.
  std::deque<PendingCallback> others;
  for (const PendingCallback& record : CallbackQueue) {
    if (record.stream == voice.guest_object)
      ThreadCallbacks.push_back(record);
    else
      others.push_back(record);
  }
  CallbackQueue.swap(others);
  IdleReset(voice);
}

void ClearCallbackQueue() { std::deque<PendingCallback>().swap(CallbackQueue); }

std::vector<PendingCallback> TakeCallbackQueue() {
  std::vector<PendingCallback> records(CallbackQueue.begin(), CallbackQueue.end());
  ClearCallbackQueue();
  return records;
}

std::vector<PendingCallback> TakeWorkerCallbacks(int64_t now_ms) {
  // With the last call at 1000, 1249 returns nothing and 1250 takes the queue.
  if (now_ms - LastDoWorkMs.load() > 249) return TakeCallbackQueue();
  return {};
}

bool QueuePacket(Voice& voice, uint32_t descriptor) {
  if (!Readable(descriptor, 20)) return false;
  StreamPacket packet;
  packet.buffer = Load32(descriptor);
  packet.size = Load32(descriptor + 4);
  packet.completed_size_address = Load32(descriptor + 8);
  packet.status_address = Load32(descriptor + 12);
  packet.context = Load32(descriptor + 16);
  // An unreadable buffer is still queued, only marked unplayable; an empty packet needs no buffer.
  packet.playable = packet.size == 0 || Readable(packet.buffer, packet.size);
  WriteOut(packet.completed_size_address, 0);
  WriteOut(packet.status_address, kEPending);
  voice.packets.push_back(packet);
  if (!voice.stream_active) {
    voice.gains_valid = false;
    ++SoundsStarted;
  }
  voice.stream_active = true;
  // A new packet cancels an end requested by an earlier Discontinuity.
  voice.stream_ending = false;
  return true;
}

void Discontinuity(Voice& voice) {
  if (!voice.packets.empty())
    voice.stream_ending = true;
  else if (voice.stream_active)
    FlushPackets(voice);
}

}  // namespace audio
