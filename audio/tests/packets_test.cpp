// Stream packets: queueing, status words, flushes and the callbacks they
// move to the flushing thread, discontinuities.
#include "audio/buffer_ops.h"
#include "audio/packets.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

class Packets : public AudioTest {
 protected:
  // A packet descriptor at `at` whose words follow it: data, size, then the
  // completed-size word at at + 32 and the status word at at + 36.
  static uint32_t Descriptor(uint32_t at, uint32_t data, uint32_t size, uint32_t context) {
    Put32(at, data);
    Put32(at + 4, size);
    Put32(at + 8, at + 32);
    Put32(at + 12, at + 36);
    Put32(at + 16, context);
    Put32(at + 32, 0x5555);
    Put32(at + 36, 0x5555);
    return at;
  }
};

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
  // A status word outside guest memory is not written.
  Put32(0x1000 + 12, 0xFFFFFFF0);
  ASSERT_TRUE(audio::QueuePacket(s, 0x1000));
  audio::FlushPackets(s);
}

}  // namespace
