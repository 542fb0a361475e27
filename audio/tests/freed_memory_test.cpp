// Memory the game frees or decommits under a playing buffer or a queued
// stream packet: the pages are taken away as the program's are, so that a
// read there faults. The mixer reads none of it: the buffer stops, the
// packet fails with its status and event, and each says so in one counted
// line.
#include <vector>

#include "audio/buffer_ops.h"
#include "audio/mixer.h"
#include "audio/tests/fixture.h"
#include "audio/voice_memory.h"

namespace {

using namespace audiotest;

constexpr uint32_t kFormat = 0x2000;
constexpr uint32_t kData = 0x100000;  // 64 KB of samples
constexpr uint32_t kBytes = 0x10000;

class FreedMemory : public AudioTest {
 protected:
  // Bytes that sound in either format.
  static void PutNoise(uint32_t at, uint32_t bytes) {
    uint32_t seed = 1;
    for (uint32_t i = 0; i < bytes; ++i) Memory()[at + i] = uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
  }
  // True when a pass of `frames` frames has a sample that is not silent.
  static bool Heard(unsigned frames) {
    std::vector<float> out(6 * size_t(frames));
    audio::Mix(out.data(), frames);
    for (float s : out)
      if (s != 0.0f) return true;
    return false;
  }
};

TEST_F(FreedMemory, ABufferWhoseMemoryWentStops) {
  const struct Case {
    const char* name;
    uint16_t tag, block_align, bits;
    uint32_t freed, freed_bytes;
  } cases[] = {
      {"PCM, all of it", audio::kFormatPcm, 2, 16, kData, kBytes},
      {"ADPCM, all of it", audio::kFormatXboxAdpcm, 36, 4, kData, kBytes},
      {"PCM, one page further on", audio::kFormatPcm, 2, 16, kData + 0x3000, kGuestPage},
  };
  for (const Case& c : cases) {
    SetUp();
    PutNoise(kData, kBytes);
    PutFormat(kFormat, c.tag, 1, 48000, c.block_align, c.bits);
    audio::Voice& v = audio::CreateVoice(0x100);
    ASSERT_TRUE(audio::ReadFormat(v, kFormat));
    ASSERT_EQ(audio::SetBufferData(v, kData, kBytes), audio::kOk);
    audio::Play(v, 1);  // looping
    EXPECT_TRUE(Heard(4800)) << c.name;
    Memory().Free(c.freed, c.freed_bytes);
    const uint32_t lines = audio::VanishedMemoryLines;
    EXPECT_FALSE(Heard(4800)) << c.name;
    EXPECT_EQ(audio::BufferStatus(v), 0u) << c.name << ": stopped";
    EXPECT_FALSE(Heard(4800)) << c.name;
    EXPECT_EQ(audio::VanishedMemoryLines, lines + 1) << c.name << ": one line";
  }
}

TEST_F(FreedMemory, APacketWhoseMemoryWentFailsWithItsStatusAndEvent) {
  constexpr uint32_t kHalf = kBytes / 2;  // 16,384 frames a packet
  for (uint32_t freed : {0u, 1u}) {  // the packet playing, or the one queued behind it
    SetUp();
    PutNoise(kData, kBytes);
    PutFormat(kFormat, audio::kFormatPcm, 1, 48000, 2, 16);
    audio::Voice& s = audio::CreateVoice(0x100);
    s.is_stream = 1;
    s.max_packets = 2;
    ASSERT_TRUE(audio::ReadFormat(s, kFormat));
    for (uint32_t p = 0; p < 2; ++p)
      ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000 + 0x40 * p, kData + p * kHalf, kHalf, 41 + p)));
    EXPECT_TRUE(Heard(4800)) << freed;
    Memory().Free(kData + freed * kHalf, kHalf);
    const uint32_t lines = audio::VanishedMemoryLines;
    for (int pass = 0; pass < 8; ++pass) Heard(4800);  // past the end of both
    EXPECT_TRUE(s.packets.empty()) << freed;
    for (uint32_t p = 0; p < 2; ++p) {
      EXPECT_EQ(Get32(0x1000 + 0x40 * p + 36), p == freed ? audio::kEFail : audio::kOk) << freed << " " << p;
      EXPECT_EQ(Get32(0x1000 + 0x40 * p + 32), p == freed ? 0u : kHalf) << freed << " " << p;
    }
    EXPECT_EQ(SignalledEvents(), (std::vector<uint32_t>{41, 42})) << freed;
    EXPECT_EQ(audio::VanishedMemoryLines, lines + 1) << freed;
  }
}

// The program frees guest memory only under its memory lock; a pass holds
// that lock from before it checks the first voice's pages until after it has
// read the last, so every check and read of the pass is made while it is held.
TEST_F(FreedMemory, APassChecksAndReadsOnlyWhileItHoldsTheMemory) {
  static bool held;
  static uint32_t holds, checks, checks_not_held;
  held = false;
  holds = checks = checks_not_held = 0;
  audio::Guest.hold_memory = [](void (*pass)(void*), void* context) {
    ++holds;
    held = true;
    pass(context);
    held = false;
  };
  audio::Guest.range_valid = [](uint32_t address, uint32_t length) {
    ++checks;
    checks_not_held += !held;
    return Memory().Readable(address, length);
  };
  PutNoise(kData, kBytes);
  PutFormat(kFormat, audio::kFormatPcm, 1, 48000, 2, 16);
  audio::Voice& b = audio::CreateVoice(0x100);
  ASSERT_TRUE(audio::ReadFormat(b, kFormat));
  ASSERT_EQ(audio::SetBufferData(b, kData, kBytes / 2), audio::kOk);
  audio::Play(b, 1);
  audio::Voice& s = audio::CreateVoice(0x200);
  s.is_stream = 1;
  ASSERT_TRUE(audio::ReadFormat(s, kFormat));
  ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1000, kData + kBytes / 2, 0x100, 7)));
  ASSERT_TRUE(audio::QueuePacket(s, Descriptor(0x1040, kData + kBytes / 2 + 0x100, 0x100, 8)));
  const uint32_t set_up_checks = checks;
  EXPECT_TRUE(Heard(480));
  EXPECT_TRUE(Heard(480));
  EXPECT_EQ(holds, 2u) << "once a pass";
  EXPECT_GT(checks, set_up_checks);
  EXPECT_EQ(checks_not_held, set_up_checks) << "every check of a pass under the hold";
  EXPECT_FALSE(held);
  EXPECT_EQ(SignalledEvents(), (std::vector<uint32_t>{7, 8}));
}

}  // namespace
