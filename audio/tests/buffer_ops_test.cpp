// The buffer operations, each as a table of cases.
#include "audio/buffer_ops.h"
#include "audio/tests/fixture.h"

namespace {

using namespace audiotest;

class BufferOps : public AudioTest {};

TEST_F(BufferOps, Lock) {
  struct Case {
    uint32_t size, offset, bytes, flags;
    audio::LockedRegion expected;
  };
  const uint32_t d = 0x8000;
  // Offsets wrap by the buffer size, so 130 in 120 bytes becomes 10. Flag 1 ignores the byte count
  // and locks everything. A request of 100 from 50 splits into 70 bytes up to the end and 30 from
  // the start.
  const Case cases[] = {
      {120, 130, 10, 0, {d + 10, 10, 0, 0}},        // the offset wraps
      {120, 50, 0, 1, {d + 50, 70, d, 50}},         // the whole buffer from an offset
      {120, 0, 0, 1, {d, 120, 0, 0}},               // the whole buffer from its start
      {120, 50, 100, 0, {d + 50, 70, d, 30}},       // a request that wraps
      {120, 50, 500, 0, {d + 50, 70, d, 50}},       // too large: cut to the buffer
      {120, 119, 1, 0, {d + 119, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    audio::Voice v;
    v.data = d;
    v.data_bytes = c.size;
    audio::LockedRegion r;
    ASSERT_EQ(audio::Lock(v, c.offset, c.bytes, c.flags, r), audio::kOk);
    EXPECT_EQ(r.pointer1, c.expected.pointer1) << c.offset << " " << c.bytes;
    EXPECT_EQ(r.bytes1, c.expected.bytes1) << c.offset << " " << c.bytes;
    EXPECT_EQ(r.pointer2, c.expected.pointer2) << c.offset << " " << c.bytes;
    EXPECT_EQ(r.bytes2, c.expected.bytes2) << c.offset << " " << c.bytes;
    // The two regions together may not exceed the buffer, or the game would write some bytes
    // twice.
    EXPECT_LE(r.bytes1 + r.bytes2, c.size);
  }
  // Without sample data a lock must fail outright, not succeed with empty regions.
  audio::Voice empty;
  audio::LockedRegion r;
  EXPECT_EQ(audio::Lock(empty, 0, 10, 0, r), audio::kEFail);
  audio::Voice no_memory;  // a size without sample memory
  no_memory.data_bytes = 100;
  EXPECT_EQ(audio::Lock(no_memory, 0, 10, 0, r), audio::kEFail);
}

TEST_F(BufferOps, PlayPauseAndStatus) {
  struct Case {
    uint32_t play_flags;
    uint32_t pause_mode;
    bool playing, looping, paused, sync_paused;
    uint32_t status;
  };
  // Play flag 1 loops and flag 4 starts sync-paused; pause mode 1 sets the plain pause and mode 2
  // the sync one. Status is 1 for playing plus 4 for looping, and a pause does not change it.
  const Case cases[] = {
      {0, 0, true, false, false, false, 1}, {1, 0, true, true, false, false, 5},
      {1, 1, true, true, true, false, 5},   {4, 0, true, false, false, true, 1},
      {0, 2, true, false, false, true, 1},  {0, 7, true, false, false, false, 1},
  };
  for (const Case& c : cases) {
    audio::Voice v;
    v.cursor = 9;
    v.gains_valid = true;
    audio::Play(v, c.play_flags);
    // Mode 0 skips the call, so those rows check the state that Play alone leaves behind.
    if (c.pause_mode) audio::Pause(v, c.pause_mode);
    EXPECT_EQ(v.playing, c.playing);
    EXPECT_EQ(v.looping, c.looping);
    EXPECT_EQ(v.paused, c.paused) << c.play_flags << " " << c.pause_mode;
    EXPECT_EQ(v.sync_paused, c.sync_paused) << c.play_flags << " " << c.pause_mode;
    EXPECT_EQ(audio::BufferStatus(v), c.status);
    // Play has to drop the cached gains, which is why they were marked valid beforehand.
    EXPECT_FALSE(v.gains_valid);
    EXPECT_EQ(v.cursor, 9.0);
  }
  audio::Voice v;
  v.cursor = 9;
  // Flag 2 is the one that rewinds; the rows above leave it out and keep the cursor at 9.
  audio::Play(v, 2);
  EXPECT_EQ(v.cursor, 0.0);
  v.playing = false;
  EXPECT_EQ(audio::BufferStatus(v), 0u);
}

TEST_F(BufferOps, Positions) {
  struct Case {
    uint16_t tag, channels, block_align;
    double cursor;
    uint32_t play_length, play, write;
  };
  // ADPCM positions round down to a block of 64 frames: frame 100.5 is in block 1, so play is 72
  // and write is 72 + 4 * 72 = 360. In the last row the write position wraps: 200 + 512 = 712, and
  // 712 % 300 = 112.
  const Case cases[] = {
      {0x69, 2, 72, 100.5, 720, 72, 360},    // whole ADPCM blocks; lead of four blocks
      {0x69, 2, 72, 100.5, 0, 72, 0},        // no play region
      {1, 2, 4, 10.9, 4096, 40, 40 + 1024},  // PCM: lead of 256 frames
      {1, 1, 2, 100, 300, 200, (200 + 512) % 300},
  };
  for (const Case& c : cases) {
    audio::Voice v;
    v.format_tag = c.tag;
    v.channels = c.channels;
    v.block_align = c.block_align;
    v.cursor = c.cursor;
    v.play_length = c.play_length;
    uint32_t play, write;
    audio::CurrentPosition(v, play, write);
    EXPECT_EQ(play, c.play);
    EXPECT_EQ(write, c.write);
  }
  struct Set {
    uint16_t tag, channels, block_align;
    uint32_t position;
    double cursor;
  };
  // Byte positions round down too: 150 / 72 is block 2, hence frame 128, and 10 / 4 is frame 2. A
  // block alignment of 0 counts as 1 instead of dividing by zero.
  const Set sets[] = {{0x69, 2, 72, 150, 128}, {1, 2, 4, 10, 2}, {1, 1, 0, 7, 7}};
  for (const Set& s : sets) {
    audio::Voice v;
    v.format_tag = s.tag;
    v.channels = s.channels;
    v.block_align = s.block_align;
    // A non-zero start shows that the cursor is set without adding the region's offset.
    v.play_start = 4;
    audio::SetCurrentPosition(v, s.position);
    EXPECT_EQ(v.cursor, s.cursor);
    EXPECT_EQ(v.play_start, 4u);
  }
}

TEST_F(BufferOps, Regions) {
  struct Case {
    bool loop;  // SetLoopRegion after a play region of the whole buffer
    uint32_t start, length, result, play_or_loop_start, play_or_loop_length;
  };
  // Length 0 means up to the end, so a start of 100 gives an empty but valid region. A range
  // ending at 101, such as 60 + 41 or 90 + 11, is refused and leaves the old region of 0 and 100.
  const Case cases[] = {
      {false, 0, 0, audio::kOk, 0, 100},    {false, 100, 0, audio::kOk, 100, 0},
      {false, 10, 50, audio::kOk, 10, 50},  {false, 101, 0, audio::kDsErrInvalidCall, 0, 100},
      {false, 60, 41, audio::kDsErrInvalidCall, 0, 100},
      {true, 10, 0, audio::kOk, 10, 90},    {true, 10, 20, audio::kOk, 10, 20},
      {true, 101, 0, audio::kDsErrInvalidCall, 0, 100}, {true, 90, 11, audio::kDsErrInvalidCall, 0, 100},
  };
  for (const Case& c : cases) {
    audio::Voice v;
    v.data = 0x8000;
    v.data_bytes = v.play_length = v.loop_length = 100;
    v.cursor = 5;
    v.adpcm_block[0] = 0x8000;
    const uint32_t r = c.loop ? audio::SetLoopRegion(v, c.start, c.length) : audio::SetPlayRegion(v, c.start, c.length);
    EXPECT_EQ(r, c.result) << c.loop << " " << c.start << " " << c.length;
    EXPECT_EQ(c.loop ? v.loop_start : v.play_start, c.play_or_loop_start);
    EXPECT_EQ(c.loop ? v.loop_length : v.play_length, c.play_or_loop_length);
    // Only an accepted play region rewinds the cursor and forgets the decoded block; a loop region
    // or a refused call leaves both alone.
    const bool reset = !c.loop && r == audio::kOk;
    EXPECT_EQ(v.cursor, reset ? 0.0 : 5.0);
    EXPECT_EQ(v.adpcm_block[0], reset ? audio::kNoBlock : 0x8000u);
    if (reset) {
      // A new play region also resets the loop to its own length, so no old loop can reach past
      // it.
      EXPECT_EQ(v.loop_length, v.play_length);
    }
  }
}

TEST_F(BufferOps, SetBufferData) {
  audio::Voice v;
  // Address 0 asks for a fresh allocation, which the voice then owns.
  ASSERT_EQ(audio::SetBufferData(v, 0, 4096), audio::kOk);
  const uint32_t block = v.data;
  EXPECT_NE(block, 0u);
  EXPECT_EQ(v.owned_data, block);
  EXPECT_EQ(v.play_length, 4096u);
  // Moving the cursor makes a needless rewind visible in the next call.
  v.cursor = 10;
  EXPECT_EQ(audio::SetBufferData(v, block, 4096), audio::kOk);
  EXPECT_EQ(v.cursor, 10.0) << "the same data changes nothing";
  EXPECT_EQ(audio::SetBufferData(v, 0x9000, 256), audio::kOk);
  // Switching to the game's own memory ends the ownership of the allocated block.
  EXPECT_EQ(v.owned_data, 0u);
  EXPECT_EQ(v.data, 0x9000u);
  EXPECT_EQ(v.loop_length, 256u);
  EXPECT_EQ(v.cursor, 0.0);
  // Bytes outside guest memory are refused; a failed allocation changes nothing.
  EXPECT_EQ(audio::SetBufferData(v, kMemorySize - 16, 256), audio::kDsErrInvalidCall);
  AllocationFails() = true;
  EXPECT_EQ(audio::SetBufferData(v, 0, 512), audio::kDsErrOutOfMemory);
  // The address and size from the last accepted call survive both refusals.
  EXPECT_EQ(v.data, 0x9000u);
  EXPECT_EQ(v.data_bytes, 256u);
}

// The buffer's own block takes any size up to the block's, never more.
TEST_F(BufferOps, SetBufferDataOnTheBuffersOwnBlock) {
  audio::Voice v;
  ASSERT_EQ(audio::SetBufferData(v, 0, 4096), audio::kOk);
  const uint32_t block = v.owned_data;
  // The limit is the allocated 4096 bytes, so even one byte more is refused although the address
  // is the voice's own.
  EXPECT_EQ(audio::SetBufferData(v, block, 0x100000), audio::kDsErrInvalidCall);
  EXPECT_EQ(audio::SetBufferData(v, block, 4097), audio::kDsErrInvalidCall);
  EXPECT_EQ(v.data_bytes, 4096u);
  audio::LockedRegion r;
  ASSERT_EQ(audio::Lock(v, 0, 0, 1, r), audio::kOk);
  EXPECT_EQ(r.bytes1 + r.bytes2, 4096u);
  // Shrinking keeps the block and its full size on record, which is what lets the next call grow
  // back to 4096.
  ASSERT_EQ(audio::SetBufferData(v, block, 1024), audio::kOk);
  EXPECT_EQ(v.owned_data, block);
  EXPECT_EQ(audio::SetBufferData(v, block, 4096), audio::kOk) << "back to the whole block";
  EXPECT_EQ(v.play_length, 4096u);
  // Sizes no allocator can give.
  for (const uint32_t bytes : {0x7FFFFFFFu, 0x80000000u, 0xFFFFF001u, 0xFFFFFFFFu})
    EXPECT_EQ(audio::SetBufferData(v, 0, bytes), audio::kDsErrOutOfMemory) << std::hex << bytes;
  // A failed allocation must leave the voice on its old block.
  EXPECT_EQ(v.data, block);
}

TEST_F(BufferOps, LevelsPitchAndFormat) {
  EXPECT_EQ(audio::VolumeGain(0), 1.0f);
  EXPECT_EQ(audio::VolumeGain(-10000), 0.0f);
  // Levels are in hundredths of a decibel: -600 gives 10^(-600 / 2000), about 0.501. Headroom has
  // the opposite sign, and at 10000 either way the gain is exactly 0.
  EXPECT_NEAR(audio::VolumeGain(-600), 0.5011872f, 1e-7);
  EXPECT_NEAR(audio::HeadroomGain(600), 0.5011872f, 1e-7);
  EXPECT_EQ(audio::HeadroomGain(10000), 0.0f);
  EXPECT_EQ(audio::PitchFrequency(0), 48000u);
  // Pitch counts 4096 steps to the octave around 48000 Hz, so +4096 doubles the rate and -4096
  // halves it.
  EXPECT_EQ(audio::PitchFrequency(4096), 96000u);
  EXPECT_EQ(audio::PitchFrequency(-4096), 24000u);
  // A huge pitch saturates at the largest value instead of overflowing.
  EXPECT_EQ(audio::PitchFrequency(0x7FFFFFFF), 0xFFFFFFFFu);

  audio::Voice v;
  v.frequency = 22050;
  v.adpcm_block[1] = 5;
  // Zero channels and a zero alignment become 1, while a zero rate is kept. The new format also
  // clears the frequency set earlier and the cached block.
  PutFormat(0x1100, 0x69, 0, 0, 0, 4);
  ASSERT_TRUE(audio::SetFormat(v, 0x1100));
  EXPECT_EQ(v.format_tag, 0x69);
  EXPECT_EQ(v.channels, 1);
  EXPECT_EQ(v.block_align, 1);
  EXPECT_EQ(v.sample_rate, 0u);
  EXPECT_EQ(v.frequency, 0u);
  EXPECT_EQ(v.adpcm_block[1], audio::kNoBlock);
  EXPECT_FALSE(audio::SetFormat(v, kMemorySize - 8)) << "a record outside guest memory";
  // The counter is compared with its earlier value because other calls may have raised it; every
  // call with such a tag counts, repeats included.
  const uint32_t before = audio::FormatTagWarnings;
  PutFormat(0x1100, 0x55, 2, 44100, 4, 16);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(audio::SetFormat(v, 0x1100));
  EXPECT_EQ(audio::FormatTagWarnings, before + 10);
  EXPECT_EQ(v.format_tag, 0x55) << "an unsupported tag is kept";
}

}  // namespace
