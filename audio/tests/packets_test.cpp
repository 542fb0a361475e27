// Stream packets: queueing, status words, flushes and the callbacks they
// move to the flushing thread, discontinuities, empty and short packets, and
// when the "dsound" worker delivers.
#include "audio/buffer_ops.h"
#include "audio/decode.h"
#include "audio/packets.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

class Packets : public AudioTest {};

TEST_F(Packets, QueueStatusAndFlushWithACallback) {
  audio::Voice& s = audio::CreateVoice(0x100);
  s.is_stream = 1;
  s.max_packets = 2;
  s.callback = 0x11840;
  s.callback_context = 77;
  const uint32_t expected_status[] = {1, 0, 0};  // ready while fewer than max_packets are queued
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000 + 0x40 * i, 0x8000, 400, 10 + i)));
    EXPECT_EQ(Get32(0x1000 + 0x40 * i + 36), audio::kEPending);
    EXPECT_EQ(Get32(0x1000 + 0x40 * i + 32), 0u);
    EXPECT_EQ(audio::StreamStatus(s), expected_status[i]) << i;
  }
  EXPECT_TRUE(s.stream_active);
  // Another stream's completed record stays in the queue.
  audio::CallbackQueue.push_back({0x200, 0x11840, 1, 2, 0});
  audio::FlushPackets(s);
  ASSERT_EQ(audio::ThreadCallbacks.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Get32(0x1000 + 0x40 * i + 36), audio::kEAbort);
    EXPECT_EQ(Get32(0x1000 + 0x40 * i + 32), 0u);
    EXPECT_EQ(audio::ThreadCallbacks[i].packet_context, 10 + i) << "oldest packet first";
    EXPECT_EQ(audio::ThreadCallbacks[i].stream_context, 77u);
    EXPECT_EQ(audio::ThreadCallbacks[i].status, audio::kEAbort);
  }
  ASSERT_EQ(audio::CallbackQueue.size(), 1u);
  EXPECT_EQ(audio::CallbackQueue[0].stream, 0x200u);
  EXPECT_FALSE(s.stream_active);
  EXPECT_TRUE(s.packets.empty());
}

TEST_F(Packets, EventsDiscontinuityAndBadDescriptors) {
  audio::Voice& s = audio::CreateVoice(0x100);
  s.is_stream = 1;
  // Discontinuity on an idle stream changes nothing.
  audio::Discontinuity(s);
  EXPECT_FALSE(s.stream_active);
  ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000, 0x8000, 400, 33)));
  audio::Discontinuity(s);
  EXPECT_TRUE(s.stream_ending);
  audio::FlushPackets(s);
  EXPECT_EQ(SignalledEvents(), (std::vector<uint32_t>{33}));
  EXPECT_TRUE(audio::CallbackQueue.empty());
  // Active with an empty queue: a discontinuity makes it idle.
  s.stream_active = true;
  s.paused = true;
  audio::Discontinuity(s);
  EXPECT_FALSE(s.stream_active);
  EXPECT_FALSE(s.paused);
  // An unreadable descriptor is refused; one whose data lies outside guest
  // memory is queued but plays as an empty packet.
  EXPECT_FALSE(audio::QueuePacket(s, kMemorySize - 8));
  ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000, kMemorySize - 100, 400, 0)));
  EXPECT_FALSE(s.packets.back().playable);
  // Status and completed-size words that are not guest memory (past its
  // end, straddling it, on a missing page) are not written; the rest is.
  for (const uint32_t outside : {0xFFFFFFF0u, kMemorySize - 2, kHole + 8}) {
    Descriptor(0x1000, 0x8000, 400, 0);
    Put32(0x1000 + 12, outside);
    Put16(kMemorySize - 2, 0x7777);
    ASSERT_TRUE(audio::QueuePacket(s, 0x1000));
    EXPECT_EQ(Get32(0x1000 + 32), 0u);
    Put32(0x1000 + 32, 0x5555);
    audio::FlushPackets(s);
    EXPECT_EQ(Get32(0x1000 + 32), 0u) << "the flushed packet's completed size";
    EXPECT_EQ(uint16_t(Get32(kMemorySize - 4) >> 16), 0x7777u) << std::hex << outside;
    EXPECT_TRUE(s.packets.empty());
  }
}

// A packet of size 0, or smaller than one frame or ADPCM block, queued behind
// a playing one: the last frame of the playing packet holds its sample rather
// than reading ahead into it, and it completes as soon as it is reached.
TEST_F(Packets, EmptyAndShortPacketsBehindAPlayingOne) {
  struct Format {
    const char* name;
    uint16_t tag, channels, block_align, bits;
    uint32_t bytes;  // of the playing packet
    uint32_t short_size;
  };
  const Format formats[] = {
      {"PCM mono", audio::kFormatPcm, 1, 2, 16, 400, 1},
      {"PCM stereo", audio::kFormatPcm, 2, 4, 16, 400, 3},
      {"ADPCM mono", audio::kFormatXboxAdpcm, 1, 36, 4, 72, 35},
      {"ADPCM stereo", audio::kFormatXboxAdpcm, 2, 72, 4, 144, 71},
  };
  struct Follower {
    uint32_t buffer, size;
  };
  for (const Format& f : formats) {
    for (const Follower next : {Follower{0, 0}, Follower{0, f.short_size}, Follower{kHole, 0},
                                Follower{kHole - f.short_size, f.short_size}}) {
      SCOPED_TRACE(testing::Message() << f.name << " behind " << std::hex << next.buffer << "+" << next.size);
      SetUp();
      audio::Voice& s = audio::CreateVoice(0x100);
      s.is_stream = 1;
      PutFormat(0x1400, f.tag, f.channels, 48000, f.block_align, f.bits);
      ASSERT_TRUE(audio::ReadFormat(s, 0x1400));
      // PCM: every sample 0x4000; ADPCM: blocks whose first sample is 0x4000
      // and whose codes are all 0 (a small step down each frame).
      for (uint32_t at = 0; at < f.bytes; at += 2) Put16(0x8000 + at, f.tag == audio::kFormatPcm ? 0x4000 : 0);
      if (f.tag == audio::kFormatXboxAdpcm)
        for (uint32_t at = 0; at < f.bytes; at += 36) Put16(0x8000 + at, 0x4000);
      ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000, 0x8000, f.bytes, 21)));
      ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1040, next.buffer, next.size, 22)));
      ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1080, 0x8000, f.bytes, 23)));
      const uint32_t frames = audio::FramesOf(s, f.bytes);
      float v[2] = {};
      // Half-way through the last frame: the sample after it is held.
      s.cursor = frames - 0.5;
      ASSERT_TRUE(audio::ResampleVoice(s, 3, v));
      const float last = audio::FetchSample(s, 0x8000, frames - 1, 0);
      EXPECT_EQ(v[0], last);
      if (f.channels == 2) EXPECT_EQ(v[1], audio::FetchSample(s, 0x8000, frames - 1, 1));
      EXPECT_EQ(s.packets.size(), 3u);
      // At its end: it and the short packet complete together, then the third plays.
      s.cursor = frames;
      ASSERT_TRUE(audio::ResampleVoice(s, 3, v));
      EXPECT_EQ(Get32(0x1000 + 36), audio::kOk);
      EXPECT_EQ(Get32(0x1000 + 32), f.bytes);
      EXPECT_EQ(Get32(0x1040 + 36), audio::kOk);
      EXPECT_EQ(Get32(0x1040 + 32), next.size);
      EXPECT_EQ(SignalledEvents(), (std::vector<uint32_t>{21, 22}));
      ASSERT_EQ(s.packets.size(), 1u);
      EXPECT_EQ(s.packets.front().context, 23u);
      EXPECT_EQ(v[0], audio::FetchSample(s, 0x8000, 0, 0));
    }
  }
}

// An empty packet on its own completes at the next mix with its status and
// event, and the stream drains.
TEST_F(Packets, AnEmptyPacketCompletesAtOnce) {
  audio::Voice& s = audio::CreateVoice(0x100);
  s.is_stream = 1;
  ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000, 0, 0, 31)));
  audio::Discontinuity(s);
  float v[1] = {};
  EXPECT_FALSE(audio::ResampleVoice(s, 1, v));
  EXPECT_EQ(Get32(0x1000 + 36), audio::kOk);
  EXPECT_EQ(Get32(0x1000 + 32), 0u);
  EXPECT_EQ(SignalledEvents(), (std::vector<uint32_t>{31}));
  EXPECT_FALSE(s.stream_active) << "the discontinuity's idle reset";
}

// A flush takes over the records of packets the mixer completed before it,
// then its own, in completion order; another stream's stay queued.
TEST_F(Packets, AFlushTakesTheMixersUndeliveredCallbacksFirst) {
  audio::Voice& s = audio::CreateVoice(0x100);
  s.is_stream = 1;
  s.callback = 0x11840;
  ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000, 0x8000, 8, 1)));
  ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1040, 0x8000, 8, 2)));
  s.cursor = 4;  // the first packet's four frames played
  float v[1];
  ASSERT_TRUE(audio::ResampleVoice(s, 1, v));
  audio::CallbackQueue.push_back({0x200, 0x11840, 0, 9, audio::kOk});
  ASSERT_EQ(audio::CallbackQueue.size(), 2u);
  audio::FlushPackets(s);
  ASSERT_EQ(audio::ThreadCallbacks.size(), 2u);
  EXPECT_EQ(audio::ThreadCallbacks[0].packet_context, 1u);
  EXPECT_EQ(audio::ThreadCallbacks[0].status, audio::kOk);
  EXPECT_EQ(audio::ThreadCallbacks[1].packet_context, 2u);
  EXPECT_EQ(audio::ThreadCallbacks[1].status, audio::kEAbort);
  ASSERT_EQ(audio::CallbackQueue.size(), 1u);
  EXPECT_EQ(audio::CallbackQueue[0].packet_context, 9u);
}

// The "dsound" worker delivers only when the game has not called
// DirectSoundDoWork for more than 249 ms, or never has.
TEST_F(Packets, TheWorkerTakesTheQueueOnlyAfter249Ms) {
  audio::CallbackQueue.push_back({0x100, 0x11840, 0, 1, audio::kOk});
  audio::CallbackQueue.push_back({0x200, 0x11840, 0, 2, audio::kEAbort});
  audio::LastDoWorkMs = 10000;
  for (const int64_t now : {int64_t(9000), int64_t(10000), int64_t(10249)})
    EXPECT_TRUE(audio::TakeWorkerCallbacks(now).empty()) << now;
  EXPECT_EQ(audio::CallbackQueue.size(), 2u);
  const std::vector<audio::PendingCallback> records = audio::TakeWorkerCallbacks(10250);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].packet_context, 1u);
  EXPECT_EQ(records[1].packet_context, 2u);
  EXPECT_TRUE(audio::CallbackQueue.empty());
  audio::LastDoWorkMs = 0;
  audio::CallbackQueue.push_back({0x100, 0x11840, 0, 3, audio::kOk});
  EXPECT_EQ(audio::TakeWorkerCallbacks(250).size(), 1u) << "DirectSoundDoWork never called";
}

}  // namespace
