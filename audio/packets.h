#pragma once
// Stream packet completion and the queue of guest callbacks it produces.
// Completions happen under audio::DirectSoundLock (in the mixer or a flush);
// the callbacks run later on guest threads, never under the lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <vector>

#include "audio/voice.h"

namespace audio {

struct PendingCallback {
  uint32_t stream;
  uint32_t callback;
  uint32_t stream_context;
  uint32_t packet_context;
  uint32_t status;
};

extern std::deque<PendingCallback> CallbackQueue;
// Notified once per queued record; waits with audio::DirectSoundLock.
extern std::condition_variable_any CallbackSignal;
// Records that a flush on this thread took over; delivered by the stream
// override that runs on it.
extern thread_local std::vector<PendingCallback> ThreadCallbacks;
// Milliseconds of the monotonic clock at the last DirectSoundDoWork; 0 before it.
extern std::atomic<int64_t> LastDoWorkMs;

// Writes the packet's completed size and status, then queues its callback
// or sets its event.
void CompletePacket(Voice& voice, const StreamPacket& packet, uint32_t status);
// Completes every queued packet as aborted, moves this stream's undelivered
// callbacks to the calling thread, and makes the stream idle.
void FlushPackets(Voice& voice);
// The idle state of a stream after a flush or a drained discontinuity.
void IdleReset(Voice& voice);
void ClearCallbackQueue();
// Takes the queue's records (leaving it empty).
std::vector<PendingCallback> TakeCallbackQueue();
// The "dsound" worker's share at now_ms (the clock of LastDoWorkMs): the
// queue's records when the game has not called DirectSoundDoWork for more
// than 249 ms, else none.
std::vector<PendingCallback> TakeWorkerCallbacks(int64_t now_ms);

// Queues a packet as Process does; false when the descriptor is unreadable.
bool QueuePacket(Voice& voice, uint32_t descriptor);
// The stream's Discontinuity.
void Discontinuity(Voice& voice);

}  // namespace audio
