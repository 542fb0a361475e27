/*
 * Checks before mixing that a voice's guest bytes can still be read, failing stream packets from
 * the head on and stopping a buffer as a whole, with both paths sharing one limited log.
 */
#include "audio/voice_memory.h"

#include "audio/guest_memory.h"
#include "audio/packets.h"
#include "host/log.h"

namespace audio {

std::atomic<uint32_t> VanishedMemoryLines{0};

namespace {

void LogVanished(const char* what, uint32_t object, uint32_t address, uint32_t bytes, const char* outcome) {
  const uint32_t n = VanishedMemoryLines.fetch_add(1);
  if (n < 8)
    Log(LogWarning, "dsound: %s %08X: the memory at %08X (%u bytes) is no longer there; %s%s", what, object, address,
        bytes, outcome, n == 7 ? " (further lines of this kind are counted only)" : "");
}

}  // namespace

void DropVanishedHeads(Voice& voice) {
  while (!voice.packets.empty()) {
    // A copy, because the packet leaves the queue before it is logged and completed.
    const StreamPacket head = voice.packets.front();
    // Unplayable and empty packets have no bytes to lose, so they stay queued and end the search.
    if (!head.playable || head.size == 0 || Readable(head.buffer, head.size)) return;
    voice.packets.pop_front();
    voice.cursor = 0;  // the next packet plays from its start
    LogVanished("stream", voice.guest_object, head.buffer, head.size, "the packet fails");
    CompletePacket(voice, head, kEFail);
  }
}

bool VoiceMemoryPresent(Voice& voice) {
  if (voice.is_stream) {
    DropVanishedHeads(voice);
    return true;
  }
  if (voice.data == 0 || voice.data_bytes == 0 || Readable(voice.data, voice.data_bytes)) return true;
  LogVanished("buffer", voice.guest_object, voice.data, voice.data_bytes, "the buffer stops");
  // Only this voice's playback state is reset; its data address and size stay as they were set.
  voice.playing = false;
  voice.cursor = 0;
  return false;
}

}  // namespace audio
